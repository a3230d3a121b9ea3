/*
 * Declares `container create` and `container run`, which share one set of options kept in a
 * CreateOptions owned by each action, and turns those options into request params. Every option is
 * validated while parsing, so create_params can call value() on the re-parsed text without a
 * failure path. run switches to an interactive session when -i or -t is given; otherwise both
 * commands send a single request with the same params.
 */
#include "cli/container_create.hpp"

#include <cstdint>

#include "cli/declare.hpp"
#include "cli/request_runner.hpp"
#include "cli/session_commands.hpp"
#include "cli/value_checks.hpp"

namespace tarnel::cli {
namespace {

std::shared_ptr<CreateOptions> add_create_options(CLI::App& command, Registry& registry) {
  auto options = std::make_shared<CreateOptions>();
  command.add_flag("-i,--interactive", options->interactive);
  command.add_flag("-t,--tty", options->tty);
  command.add_option("IMAGE", options->image, "Image reference to run inside the VM")
      ->required()
      ->type_name("");
  command.add_option("--name", options->name)->type_name("NAME");
  // Each -e occurrence adds one entry, checked by check_env as it is parsed.
  add_repeatable(command, "-e,--env", options->env, "ENV",
                 "Container environment variable, as KEY=VALUE. Repeat as needed")
      ->check(value_check(check_env));
  add_repeatable(command, "-p,--publish", options->publish, "PORTS",
                 "Loopback TCP mapping: [127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]")
      ->check(value_check([](std::string_view text) { return checked(parse_publish(text)); }));
  add_repeatable(command, "-v,--volume", options->volumes, "VOLUMES",
                 "Named volume or absolute host path: SOURCE:/CONTAINER/PATH[:ro|rw]")
      ->check(value_check([](std::string_view text) { return checked(parse_volume(text)); }));
  command.add_option("--cpus", options->cpus)
      ->type_name("CPUS")
      ->check(value_check([](std::string_view text) { return checked(parse_cpus(text)); }));
  // Kept as text until parsed: the number checks refuse signs and other forms.
  command.add_option("--memory-mib", options->memory_mib)
      ->type_name("MEMORY_MIB")
      ->check(unsigned_check(1, UINT64_MAX));
  command.add_option("--restart", options->restart)
      ->type_name("RESTART")
      ->capture_default_str()
      ->check(value_check(check_restart));
  command
      .add_option("COMMAND", options->command,
                  "Command and arguments, passed without shell interpretation")
      ->type_name("")
      ->expected(1, -1);
  registry.trailing_lists[&command] = 1;
  return options;
}

boost::asio::awaitable<common::Result<int>> send_create(Invocation invocation, std::string method,
                                                        const CreateOptions& options) {
  return run_request_command(
      std::move(invocation),
      RuntimeRequest{.method = std::move(method), .params = create_params(options)});
}

}  // namespace

nlohmann::json create_params(const CreateOptions& options) {
  auto ports = nlohmann::json::array();
  // Parsing again cannot fail here, because the -p check already accepted this same text.
  for (const auto& text : options.publish) ports.push_back(parse_publish(text).value());
  auto volumes = nlohmann::json::array();
  auto binds = nlohmann::json::array();
  for (const auto& text : options.volumes) {
    auto mount = parse_volume(text).value();
    (mount.contains("create_host_path") ? binds : volumes).push_back(std::move(mount));
  }
  // These members are always present, even as empty arrays or false flags; the optional ones
  // follow only when given.
  nlohmann::json params{{"binds", std::move(binds)},    {"command", options.command},
                        {"env", options.env},           {"image", options.image},
                        {"ports", std::move(ports)},    {"restart", options.restart},
                        {"stdin", options.interactive}, {"tty", options.tty},
                        {"volumes", std::move(volumes)}};
  if (options.name) params["name"] = *options.name;
  // cpus is sent as whatever parse_cpus returns, not as the text typed.
  if (options.cpus) params["cpus"] = parse_cpus(*options.cpus).value();
  // memory_mib goes out as a number; the earlier check guarantees that unsigned_value succeeds.
  if (options.memory_mib) params["memory_mib"] = unsigned_value(*options.memory_mib);
  return params;
}

void add_container_create(CLI::App& container, Registry& registry) {
  auto& command = add_command(container, "create", "Create a stopped container");
  // The options are created once, at declaration, and captured by the action, so parsing fills the
  // same object the action later reads.
  registry.actions[&command] = [options =
                                    add_create_options(command, registry)](Invocation invocation) {
    return send_create(std::move(invocation), "container.create", *options);
  };
}

void add_container_run(CLI::App& container, Registry& registry) {
  auto& command = add_command(container, "run", "Create and start a container in the background");
  registry.actions[&command] =
      [options = add_create_options(command, registry)](
          Invocation invocation) -> boost::asio::awaitable<common::Result<int>> {
    // Either -i or -t turns run into an interactive session instead of a background container.run
    // request.
    if (options->interactive || options->tty) {
      co_return co_await interactive_run(std::move(invocation), *options);
    }
    auto run = send_create(std::move(invocation), "container.run", *options);
    co_return co_await std::move(run);
  };
}

}  // namespace tarnel::cli
