/*
 * Finds the images a Dockerfile builds on. The text is first split into logical instructions, then
 * each one goes in order to a collector that keeps the global ARG values, the stage names and the
 * number of FROMs seen so far. The collector adds each FROM image and each COPY --from source that
 * is not an earlier stage, `scratch` or a stage index. Variable references in those names are
 * expanded from the ARG values, and the caller's build args take precedence over ARG defaults.
 * Order matters: an ARG after the first FROM is ignored, and a stage name only shadows references
 * that come after it.
 */
#include "guest-agent/builds/dockerfile_bases.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace tarnel::agent::builds {
namespace {

// Lowercases byte by byte through unsigned char, so that keywords and stage names compare without
// regard to case.
std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

// Returns a view into `text`, or an empty view when it holds only blanks; getline has already
// removed the newline, so it is not in the set.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Instructions joined across their continuation lines; comments dropped, also those inside an
// instruction.
std::vector<std::string> instructions(std::string_view dockerfile) {
  std::vector<std::string> result;
  std::string pending;
  bool continued = false;
  std::istringstream lines{std::string(dockerfile)};
  for (std::string raw; std::getline(lines, raw);) {
    const auto line = trim(raw);
    // A comment line is skipped even in the middle of a continuation, so it does not end the
    // instruction. A blank line while continued is skipped too.
    if (line.starts_with('#') || (line.empty() && continued)) continue;
    if (line.ends_with('\\')) {
      // The backslash becomes a space, so "FROM \" followed by "alpine" joins to "FROM  alpine",
      // which words() still splits into two.
      pending += std::string(line.substr(0, line.size() - 1)) + " ";
      continued = true;
      continue;
    }
    pending += line;
    // A blank line outside a continuation reaches this point with nothing pending and is not
    // recorded.
    if (!trim(pending).empty()) result.push_back(pending);
    pending.clear();
    continued = false;
  }
  // A last line that ends in a backslash still yields its instruction.
  if (!trim(pending).empty()) result.push_back(pending);
  return result;
}

// Splits on whitespace only; quotes are not honoured, so a quoted value containing spaces becomes
// several words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream stream{std::string(text)};
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// $NAME, ${NAME}, ${NAME:-default} and ${NAME:+alternative}; unknown names are empty.
std::string expand(std::string_view text, const BuildArgs& variables) {
  const auto value_of = [&](const std::string& name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\$" gives a literal dollar sign and nothing is expanded.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
      result += '$';
      ++i;
    } else if (text[i] != '$' || i + 1 == text.size()) {
      result += text[i];
    } else if (text[i + 1] == '{') {
      const auto close = text.find('}', i + 2);
      // An unclosed "${" is copied verbatim together with everything after it.
      if (close == text.npos) return result + std::string(text.substr(i));
      const std::string_view inner = text.substr(i + 2, close - i - 2);
      const auto modifier = inner.find(':');
      const std::string name(inner.substr(0, modifier));
      const std::string value = value_of(name);
      // With no colon, or a colon at the end as in "${A:}", the plain value is used.
      if (modifier == inner.npos || modifier + 1 >= inner.size()) {
        result += value;
      } else if (inner[modifier + 1] == '-') {
        // For example, "${TAG:-latest}" with TAG unset or empty gives "latest"; the default is
        // itself expanded.
        result += value.empty() ? expand(inner.substr(modifier + 2), variables) : value;
      } else if (inner[modifier + 1] == '+') {
        // The alternative is used only when the variable is set and non-empty: "${V:+-slim}" gives
        // "-slim" if V is "3", and nothing otherwise.
        result += value.empty() ? std::string() : expand(inner.substr(modifier + 2), variables);
      }
      i = close;
    } else {
      // A bare name runs while characters are letters, digits or underscores. For example,
      // "$VER-slim" with VER=3 gives "3-slim".
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      result += value_of(std::string(text.substr(i + 1, end - i - 1)));
      // Set to the last name character, so the loop's ++i resumes just after the name.
      i = end - 1;
    }
  }
  return result;
}

// Strips one pair of matching surrounding quotes: "\"3.12\"" becomes 3.12. Mismatched or lone
// quotes are left as they are.
std::string unquoted(std::string text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Must see the instructions in file order: stage names and the stage count only affect the
// instructions that follow them.
class BaseCollector {
 public:
  explicit BaseCollector(const BuildArgs& build_args) : build_args_(build_args) {}

  void instruction(const std::string& line) {
    auto parts = words(line);
    if (parts.empty()) return;
    const auto keyword = lower(parts.front());
    parts.erase(parts.begin());
    // The stage count is zero only before the first FROM, so only global ARGs feed the variables.
    if (keyword == "arg" && stages_ == 0) {
      global_arg(parts);
    } else if (keyword == "from") {
      from(parts);
    } else if (keyword == "copy") {
      copy(parts);
    }
  }

  std::vector<std::string> bases() && { return std::move(bases_); }

 private:
  // For "ARG A=1 B", a build arg named A or B wins. Otherwise A takes "1", and B stays unset
  // because it has no default. A default is expanded against the ARGs before it, so "ARG B=${A}-x"
  // gives "1-x".
  void global_arg(const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
      const auto equals = part.find('=');
      const std::string name = part.substr(0, equals);
      if (const auto given = build_args_.find(name); given != build_args_.end()) {
        variables_[name] = given->second;
      } else if (equals != part.npos) {
        variables_[name] = unquoted(expand(part.substr(equals + 1), variables_));
      }
    }
  }

  // Flags such as --platform=... are skipped, and the first remaining word is the image. The AS
  // name is recorded only after the image is added, so a stage's own alias does not hide its
  // image.
  void from(const std::vector<std::string>& parts) {
    std::vector<std::string> plain;
    for (const auto& part : parts) {
      if (!part.starts_with("--")) plain.push_back(part);
    }
    if (!plain.empty()) add_unless_stage(expand(plain.front(), variables_));
    if (plain.size() >= 3 && lower(plain[1]) == "as") stage_names_.insert(lower(plain[2]));
    // Counting stages here is what makes any later ARG be ignored.
    ++stages_;
  }

  // Only the leading flags are read; the loop stops at the first source path.
  void copy(const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
      if (!part.starts_with("--")) break;
      // 7 is the length of "--from=".
      if (part.starts_with("--from=")) add_unless_stage(expand(part.substr(7), variables_));
    }
  }

  void add_unless_stage(const std::string& name) {
    if (name.empty() || lower(name) == "scratch" || stage_names_.contains(lower(name))) return;
    // A purely numeric name refers to a stage by index, as in --from=0, and is not an image.
    if (std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); })) return;
    // Duplicates are dropped and the first-seen order is kept.
    if (std::ranges::find(bases_, name) == bases_.end()) bases_.push_back(name);
  }

  // Refers to the caller's map, so the collector must not outlive it.
  const BuildArgs& build_args_;
  BuildArgs variables_;
  std::set<std::string> stage_names_;
  std::size_t stages_ = 0;
  std::vector<std::string> bases_;
};

}  // namespace

std::vector<std::string> dockerfile_bases(std::string_view dockerfile,
                                          const BuildArgs& build_args) {
  BaseCollector collector(build_args);
  for (const auto& line : instructions(dockerfile)) collector.instruction(line);
  // bases() is rvalue-qualified, so the collector is moved to hand over its list without a copy.
  return std::move(collector).bases();
}

}  // namespace tarnel::agent::builds
