#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace tarnel::cli {

struct ParsedCommand {
  Action action;
  // --vm-root as given.
  std::optional<std::string> vm_root;
  bool json = false;
};

// The whole `tarnel` command tree: global options, every command and its arguments.
class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The command to run, or the exit status once help, the version or a usage error has been
  // printed (help and version on standard output with 0, usage errors on standard error with 2).
  std::variant<ParsedCommand, int> parse(int argc, char** argv);

 private:
  int print_help_command() const;

  CLI::App root_;
  Registry registry_;
  std::optional<std::string> vm_root_;
  bool json_ = false;
  // `tarnel help [COMMAND]...`
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_path_;
};

}  // namespace tarnel::cli
