#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "daemon/serve.hpp"
#include "daemon/vm_commands.hpp"

namespace tarnel::daemon {

inline constexpr std::string_view version = "0.1.0";

// What the command line asks for. The VM root inside each command's arguments is filled in by
// the caller, from --vm-root or the default root.
struct ServeCommand {
  ServeArgs args;
};
struct VmMetricsCommand {};
struct VmRunCommand {
  std::string name;
};
struct VmCreateCommand {
  VmCreateArgs args;
};
struct VmConfigureCommand {
  VmConfigureArgs args;
};
using Command =
    std::variant<ServeCommand, VmMetricsCommand, VmRunCommand, VmCreateCommand, VmConfigureCommand>;

struct ParsedCommandLine {
  std::optional<std::filesystem::path> vm_root;  // --vm-root, at whatever depth it was given
  Command command;
};

// The parser's verdict when it does not yield a command: help or version text (status 0), or
// a usage error (status 2). The text is already written to standard output or error.
struct ParseExit {
  int status;
};

std::variant<ParsedCommandLine, ParseExit> parse_command_line(int argc, char** argv);

}  // namespace tarnel::daemon
