/*
 * Declares the system group. info and builder-log forward straight to runtime requests. prune
 * first asks the user to confirm unless --force is given, then sends system.prune through the
 * shared request runner.
 */
#include "cli/commands.hpp"
#include "cli/declare.hpp"
#include "cli/prune_confirmation.hpp"
#include "cli/request_runner.hpp"

namespace tarnel::cli {

void add_system_commands(CLI::App& root, Registry& registry) {
  auto& system = add_group(root, "system", "Inspect and clean up the container runtime");
  RequestCommand(add_command(system, "info", "Show runtime readiness and version information"),
                 registry, "runtime.info");
  RequestCommand(
      add_command(system, "builder-log", "Show the end of the guest builder's (BuildKit's) log"),
      registry, "system.builder_log");

  auto& prune = add_command(
      system, "prune", "Delete stopped containers and unused images; preserve all named volumes");
  // The flag lives on the heap and the action shares it, so the value CLI11 writes during parsing
  // outlives this function and is read when prune runs.
  auto force = std::make_shared<bool>(false);
  prune.add_flag("-f,--force", *force,
                 "Skip the interactive confirmation (required when stdin is not a terminal)");
  registry.actions[&prune] =
      [force](Invocation invocation) -> boost::asio::awaitable<common::Result<int>> {
    if (!*force) {
      // A refused or failed confirmation ends the command with that error, and nothing is sent to
      // the runtime.
      if (auto confirmed = confirm_prune(); !confirmed)
        co_return std::unexpected(confirmed.error());
    }
    auto prune =
        run_request_command(std::move(invocation), RuntimeRequest{.method = "system.prune"});
    co_return co_await std::move(prune);
  };
}

}  // namespace tarnel::cli
