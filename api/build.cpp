/*
 * Turns image builds into Docker CLI runs aimed at this VM. builder_environment names the tarnel
 * builder, its Buildx state directory under the VM root and the VM's Docker socket; docker() and
 * shell_environment() both apply that set while removing the foreign variables. validate_builder
 * reads `docker buildx inspect` text line by line and accepts only one remote driver at the
 * expected endpoint with default loading on. BuildOptions::arguments checks the context, tags and
 * build args before it assembles a buildx build of an arm64 image that is loaded into the VM.
 */
#include "api/build.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/utf8.hpp"

namespace tarnel::api {
namespace {

// Trims ASCII white space from both ends, so "  remote \r" gives "remote"; empty or all-space text
// gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, because `first` already found a character outside
  // the set.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The values of the "Key: value" lines with key `key`, in order.
std::vector<std::string_view> values_of(std::string_view output, std::string_view key) {
  std::vector<std::string_view> values;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const auto line = output.substr(0, end);
    // With no newline left, the rest is taken as the last line and output becomes empty, which
    // ends the loop; a trailing "\n" adds no extra empty line.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == key)
      values.push_back(trimmed(line.substr(colon + 1)));
  }
  return values;
}

bool is_tag(const std::string& tag) {
  // A leading '-' is refused so that the tag cannot be taken for a CLI option.
  return !tag.empty() && tag.front() != '-' && !common::contains_white_space(tag);
}

}  // namespace

Environment builder_environment(const std::filesystem::path& vm_root) {
  return {
      {"BUILDX_BUILDER", std::string(builder_name)},
      {"BUILDX_CONFIG", (vm_root / "buildx").string()},
      {"DOCKER_BUILDKIT", "1"},
      {"DOCKER_HOST", "unix://" + (vm_root / "docker.sock").string()},
  };
}

std::string shell_environment(const Environment& environment) {
  std::string text = "unset";
  // The unset line comes first, so after `eval` the exports below are the only Docker targeting
  // left in the shell.
  for (auto name : foreign_docker_variables) text.append(" ").append(name);
  text += "\n";
  for (const auto& [name, value] : environment) {
    text += "export " + name + "='";
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen it), so it's is
    // written as 'it'\''s'.
    for (char c : value) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += "'\n";
  }
  return text;
}

std::string builder_endpoint(const std::filesystem::path& vm_root) {
  return "unix://" + (vm_root / "buildkit.sock").string();
}

common::SpawnOptions docker(const std::filesystem::path& vm_root,
                            std::vector<std::string> arguments) {
  common::SpawnOptions options;
  const char* chosen = std::getenv("TARNEL_DOCKER");
  // The value is used as given; this code does no PATH lookup for it.
  options.argv.push_back(chosen != nullptr ? chosen : "docker");
  options.argv.insert(options.argv.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
  for (const auto& [name, value] : builder_environment(vm_root))
    options.env.push_back(name + "=" + value);
  // These are listed for removal in the child, whatever the caller's environment holds.
  options.unset_env.assign(foreign_docker_variables.begin(), foreign_docker_variables.end());
  return options;
}

common::Result<void> validate_builder(std::string_view inspect_output, std::string_view endpoint) {
  const auto drivers = values_of(inspect_output, "Driver");
  const auto endpoints = values_of(inspect_output, "Endpoint");
  const auto driver_options = values_of(inspect_output, "Driver Options");
  const bool loads = std::ranges::any_of(driver_options, [](std::string_view value) {
    return value.find("default-load=\"true\"") != std::string_view::npos;
  });
  // Exactly one Driver line and one Endpoint line are required, so output that lists several nodes
  // fails even when one of them matches.
  if (drivers.size() == 1 && drivers.front() == "remote" && endpoints.size() == 1 &&
      endpoints.front() == endpoint && loads) {
    return {};
  }
  return common::fail(
      "Tarnel builder configuration does not match this VM. Remove only this builder with "
      "BUILDX_CONFIG=<VM root>/buildx docker buildx rm tarnel, then run tarnel builder-setup "
      "again");
}

common::Result<std::vector<std::string>> BuildOptions::arguments() const {
  // "://" refuses URL contexts and "-" refuses a context read from stdin.
  if (context.empty() || context.find("://") != std::string::npos || context == "-")
    return common::fail("Build context must be a local directory");
  if (tags.empty() || !std::ranges::all_of(tags, is_tag))
    return common::fail("At least one valid image tag is required");
  std::vector<std::string> argv = {"buildx",      "build",      "--builder", "tarnel", "--platform",
                                   "linux/arm64", "--progress", "plain",     "--load"};
  for (const auto& tag : tags) argv.insert(argv.end(), {"--tag", tag});
  for (const auto& argument : build_args) {
    // front() is reached only once an '=' has been found, so the string is not empty. "=x" fails
    // for lack of a key, while "A=" passes with an empty value.
    if (argument.find('=') == std::string::npos || argument.front() == '=')
      return common::fail("Build argument must be KEY=VALUE");
    argv.insert(argv.end(), {"--build-arg", argument});
  }
  if (dockerfile) argv.insert(argv.end(), {"--file", *dockerfile});
  if (target) argv.insert(argv.end(), {"--target", *target});
  if (no_cache) argv.push_back("--no-cache");
  // "--" ends option parsing, so a context that starts with '-' is still read as the path.
  argv.insert(argv.end(), {"--", context});
  // This check runs last so it covers every word, the dockerfile and target included, because a
  // NUL byte cannot be carried in an argv string.
  if (std::ranges::any_of(
          argv, [](const std::string& word) { return word.find('\0') != std::string::npos; })) {
    return common::fail("Build options contain a NUL byte");
  }
  return argv;
}

}  // namespace tarnel::api
