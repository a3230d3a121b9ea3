/*
 * Builds buildah command lines for the agent's own store and runs short buildah commands. command
 * prefixes every call with the store's root, runroot and driver; contained_command wraps that in
 * unshare for builds; run executes a command to its end with a time limit and turns a nonzero exit
 * into an error carrying buildah's last line. build_arguments assembles the `bud` arguments from
 * the Docker-level options, ending with the context.
 */
#include "guest-agent/builds/buildah.hpp"

#include <chrono>

namespace tarnel::agent::builds {
namespace {

// buildah's own commands (tag, pull, push, rm) end in minutes at most, even for large images.
constexpr auto command_time_limit = std::chrono::minutes(30);

// buildah ends its complaint with one "Error: ..." line.
std::string last_line(std::string text) {
  text.erase(text.find_last_not_of("\n\r ") + 1);
  // With no newline, rfind gives npos and npos + 1 is 0, so the whole text is kept. For example,
  // "a\nError: x\n" gives "Error: x".
  return text.substr(text.rfind('\n') + 1);
}

}  // namespace

std::vector<std::string> BuildahStore::command(const std::vector<std::string>& arguments) const {
  // Every call names the same storage and run directories below the store and the overlay driver,
  // so all commands see one store.
  std::vector<std::string> argv{"buildah",
                                "--root",
                                (directory_ / "storage").string(),
                                "--runroot",
                                (directory_ / "run").string(),
                                "--storage-driver",
                                "overlay"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::vector<std::string> BuildahStore::contained_command(
    const std::vector<std::string>& arguments) const {
  // A new PID namespace with buildah forked as its first process, its own /proc, and SIGKILL sent
  // to that process when unshare itself dies.
  std::vector<std::string> argv{"unshare", "--pid", "--fork", "--mount-proc",
                                "--kill-child=SIGKILL"};
  const auto buildah = command(arguments);
  argv.insert(argv.end(), buildah.begin(), buildah.end());
  return argv;
}

common::Result<std::string> BuildahStore::run(
    const std::vector<std::string>& arguments,
    const std::filesystem::path& working_directory) const {
  common::SpawnOptions options;
  options.argv = command(arguments);
  // An empty path leaves the agent's own working directory in place.
  if (!working_directory.empty()) options.working_directory = working_directory;
  auto ran = common::run_program_blocking(options, command_time_limit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) {
    // The message keeps buildah's "Error: " prefix, for example "buildah tag failed: Error: ...".
    // `arguments` must not be empty, since its first word names the command.
    const auto said = last_line(ran->stderr_text);
    return common::fail("buildah " + arguments.front() + " failed" +
                        (said.empty() ? std::string() : ": " + said));
  }
  // Success yields buildah's standard output.
  return std::move(ran->stdout_text);
}

std::vector<std::string> build_arguments(const BuildOptions& options,
                                         const std::filesystem::path& context,
                                         const std::filesystem::path& dockerfile,
                                         const std::filesystem::path& id_file) {
  std::vector<std::string> argv{"bud",
                                "--pull=never",
                                "--layers",
                                "--force-rm",
                                "--format=docker",
                                "--identity-label=false",
                                "--isolation=chroot",
                                "--network=host",
                                "--iidfile=" + id_file.string(),
                                "--file=" + dockerfile.string()};
  // Without it, --layers lets unchanged steps reuse cached layers.
  if (options.no_cache) argv.push_back("--no-cache");
  // One word per option and value, so that no value is ever taken for an option.
  if (!options.target.empty()) argv.push_back("--target=" + options.target);
  for (const auto& [name, value] : options.build_args) {
    argv.push_back("--build-arg=" + name + "=" + value);
  }
  for (const auto& [name, value] : options.labels) {
    argv.push_back("--label=" + name + "=" + value);
  }
  for (const auto& host : options.extra_hosts) argv.push_back("--add-host=" + host);
  if (options.shm_size_bytes) {
    // The size goes in bytes with a "b" suffix, for example 67108864 becomes
    // "--shm-size=67108864b".
    argv.push_back("--shm-size=" + std::to_string(*options.shm_size_bytes) + "b");
  }
  // Whatever the options hold, the context ends the arguments: "--" keeps it from being read as
  // an option.
  argv.push_back("--");
  argv.push_back(context.string());
  return argv;
}

}  // namespace tarnel::agent::builds
