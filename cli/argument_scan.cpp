#include "cli/argument_scan.hpp"

#include <optional>

namespace tarnel::cli {
namespace {

// Options are found on the command itself or, as the parser lets them fall through, on any
// command above it (the global options).
const CLI::Option* find_option(const CLI::App* app, const std::string& name) {
  for (; app != nullptr; app = app->get_parent()) {
    if (const auto* option = app->get_option_no_throw(name)) return option;
  }
  return nullptr;
}

bool takes_value(const CLI::App* app, const std::string& name) {
  const auto* option = find_option(app, name);
  return option != nullptr && option->get_items_expected_min() > 0;
}

const CLI::App* find_subcommand(const CLI::App* app, const std::string& word) {
  const auto found =
      app->get_subcommands([&](const CLI::App* sub) { return sub->check_name(word); });
  return found.empty() ? nullptr : found.front();
}

// How many of the words starting at `word` an option word consumes, or nullopt when the word
// is not an option.
std::optional<std::size_t> option_length(const CLI::App* app, const std::string& word) {
  std::string name;
  std::string value;
  if (CLI::detail::split_long(word, name, value)) {
    const bool inline_value = word.find('=') != std::string::npos;
    return !inline_value && takes_value(app, "--" + name) ? 2 : 1;
  }
  if (!CLI::detail::split_short(word, name, value)) return std::nullopt;
  // Like the parser, read "-5" as a value rather than an option unless "-5" is declared.
  if (name[0] >= '0' && name[0] <= '9' && find_option(app, "-" + name) == nullptr) {
    return std::nullopt;
  }
  // A cluster of short flags ends at the first option that takes a value: the rest of the
  // word is that value, or the next word is.
  for (std::size_t at = 1; at < word.size(); ++at) {
    if (takes_value(app, std::string{'-', word[at]})) return at + 1 == word.size() ? 2 : 1;
  }
  return 1;
}

}  // namespace

ArgumentScan scan_arguments(const CLI::App& root, const Registry& registry,
                            std::vector<std::string> words) {
  ArgumentScan scan;
  scan.deepest = &root;
  scan.deepest_has_arguments = !words.empty();
  std::size_t positionals = 0;
  for (std::size_t at = 0; at < words.size();) {
    const auto& word = words[at];
    if (word == "--") break;
    if (const auto length = option_length(scan.deepest, word)) {
      at += *length;
      continue;
    }
    if (const auto* sub = find_subcommand(scan.deepest, word)) {
      scan.deepest = sub;
      scan.deepest_has_arguments = at + 1 < words.size();
      positionals = 0;
      ++at;
      continue;
    }
    const auto trailing = registry.trailing_lists.find(scan.deepest);
    if (trailing != registry.trailing_lists.end() && positionals == trailing->second) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), "--");
      break;
    }
    ++positionals;
    ++at;
  }
  scan.words = std::move(words);
  return scan;
}

}  // namespace tarnel::cli
