/*
 * Declares the `container` command group. Most sub-commands become one daemon request named
 * "container.<name>" through RequestCommand, and each chained declaration adds one params member.
 * create, run, exec and attach are declared by their own helpers. Every action is stored in the
 * registry under its CLI::App, and argument values live in shared pointers captured by that
 * action.
 */
#include "cli/commands.hpp"
#include "cli/container_create.hpp"
#include "cli/container_exec.hpp"
#include "cli/declare.hpp"
#include "cli/session_commands.hpp"

namespace tarnel::cli {
namespace {

// A container command whose only argument is the container reference.
RequestCommand id_command(CLI::App& container, Registry& registry, const std::string& name,
                          const std::string& about = "") {
  // The request method is the sub-command name with a prefix, so "inspect" sends
  // "container.inspect" with params {"id": ...}.
  RequestCommand command(add_command(container, name, about), registry, "container." + name);
  command.text_argument("ID", "id");
  return command;
}

void add_container_list(CLI::App& container, Registry& registry) {
  RequestCommand list(
      add_command(container, "list", "List containers, including stopped containers by default",
                  {"ls", "ps"}),
      registry, "container.list");
  // Shared so that the flag's storage outlives this function; the member writer reads it only when
  // the command runs.
  auto running = std::make_shared<bool>(false);
  auto* running_flag = list.app().add_flag("--running", *running, "Show only running containers");
  // Listing everything is the default already; the flag exists for people used to it.
  const std::string all_help = "Include stopped containers (the default)";
  // --all stores nothing and only names the default; giving it together with --running is a parse
  // error.
  list.app().add_flag("-a,--all", all_help)->excludes(running_flag);
  // all is true unless --running was given, so stopped containers are listed by default.
  list.member([running](nlohmann::json& params) { params["all"] = !*running; });
}

}  // namespace

void add_container_commands(CLI::App& root, Registry& registry) {
  auto& container = add_group(root, "container", "Create, run, and manage containers");
  add_container_create(container, registry);
  add_container_run(container, registry);
  add_container_list(container, registry);
  id_command(container, registry, "inspect");
  id_command(container, registry, "rename", "Change a container's name without recreating it")
      .text_argument("NAME", "name");
  id_command(container, registry, "start");
  // The timeout defaults to 10 and must fit in 32 bits.
  id_command(container, registry, "stop").u32_option("-t,--timeout", "TIMEOUT", "timeout", 10);
  id_command(container, registry, "restart").u32_option("-t,--timeout", "TIMEOUT", "timeout", 10);
  id_command(container, registry, "kill").text_option("-s,--signal", "SIGNAL", "signal", "SIGKILL");
  id_command(container, registry, "pause");
  id_command(container, registry, "resume");
  RequestCommand(add_command(container, "remove", "", {"rm"}), registry, "container.remove")
      .text_argument("ID", "id")
      .flag("-f,--force", "force");
  RequestCommand(
      add_command(container, "logs", "Print container output, optionally following new output"),
      registry, "container.logs")
      .text_argument("ID", "id")
      .flag("-f,--follow", "follow")
      .u32_option("--tail", "TAIL", "tail", 200)
      .flag("-t,--timestamps", "timestamps");
  add_container_exec(container, registry);
  auto& attach =
      add_command(container, "attach", "Attach to a container terminal (Ctrl-P Ctrl-Q detaches)");
  // attach is not a plain request: its action passes the parsed ID to attach_session instead of
  // run_request_command.
  auto attach_id = std::make_shared<std::string>();
  attach.add_option("ID", *attach_id)->required()->type_name("");
  registry.actions[&attach] = [attach_id](Invocation invocation) {
    return attach_session(std::move(invocation), *attach_id);
  };
  id_command(container, registry, "wait", "Wait for a container to exit and print its exit code");
  id_command(container, registry, "stats", "Read a single container resource-usage sample");
}

}  // namespace tarnel::cli
