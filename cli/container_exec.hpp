#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::cli {

// The arguments of `container exec`, as given (each already checked while parsing).
struct ExecOptions {
  bool interactive = false;
  bool tty = false;
  std::string id;
  std::vector<std::string> env;
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  std::optional<std::string> stdin_data;
  std::vector<std::string> command;
};

// The params object of container.exec.
nlohmann::json exec_params(const ExecOptions& options);

void add_container_exec(CLI::App& container, Registry& registry);

}  // namespace tarnel::cli
