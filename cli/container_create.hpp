#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::cli {

// The arguments shared by `container create` and `container run`, as given (each already
// checked while parsing).
struct CreateOptions {
  bool interactive = false;
  bool tty = false;
  std::string image;
  std::optional<std::string> name;
  std::vector<std::string> env;
  std::vector<std::string> publish;
  std::vector<std::string> volumes;
  std::optional<std::string> cpus;
  std::optional<std::string> memory_mib;
  std::string restart = "no";
  std::vector<std::string> command;
};

// The params object of container.create and container.run.
nlohmann::json create_params(const CreateOptions& options);

void add_container_create(CLI::App& container, Registry& registry);
void add_container_run(CLI::App& container, Registry& registry);

}  // namespace tarnel::cli
