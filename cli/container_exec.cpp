/*
 * Declares `container exec` and builds its params. The options fill one ExecOptions shared with
 * the action, which runs an interactive session for -i or -t and otherwise sends a single
 * container.exec request.
 */
#include "cli/container_exec.hpp"

#include "cli/declare.hpp"
#include "cli/request_runner.hpp"
#include "cli/session_commands.hpp"
#include "cli/value_checks.hpp"

namespace tarnel::cli {

nlohmann::json exec_params(const ExecOptions& options) {
  // command, env and id are always sent; workdir, user and stdin only when given.
  nlohmann::json params{{"command", options.command}, {"env", options.env}, {"id", options.id}};
  if (options.workdir) params["workdir"] = *options.workdir;
  if (options.user) params["user"] = *options.user;
  if (options.stdin_data) params["stdin"] = *options.stdin_data;
  return params;
}

void add_container_exec(CLI::App& container, Registry& registry) {
  auto& exec = add_command(
      container, "exec", "Execute an argv command; quote shell expressions explicitly with sh -c");
  auto options = std::make_shared<ExecOptions>();
  exec.add_flag("-i,--interactive", options->interactive);
  exec.add_flag("-t,--tty", options->tty);
  exec.add_option("ID", options->id)->required()->type_name("");
  add_repeatable(exec, "-e,--env", options->env, "ENV")->check(value_check(check_env));
  exec.add_option("-w,--workdir", options->workdir)->type_name("WORKDIR");
  exec.add_option("-u,--user", options->user)->type_name("USER");
  // --stdin sends literal text as the command's input inside the request, unrelated to the -i
  // flag.
  exec.add_option("--stdin", options->stdin_data,
                  "Literal stdin data supplied to the command (not an interactive TTY)")
      ->type_name("STDIN");
  // COMMAND collects the remaining arguments, at least one, and goes out as an array.
  exec.add_option("COMMAND", options->command)->required()->type_name("")->expected(1, -1);
  registry.trailing_lists[&exec] = 1;

  registry.actions[&exec] =
      [options](Invocation invocation) -> boost::asio::awaitable<common::Result<int>> {
    // With -i or -t, exec_params is not used; exec_session receives the options directly.
    if (options->interactive || options->tty) {
      co_return co_await exec_session(std::move(invocation), *options);
    }
    auto exec = run_request_command(
        std::move(invocation),
        RuntimeRequest{.method = "container.exec", .params = exec_params(*options)});
    co_return co_await std::move(exec);
  };
}

}  // namespace tarnel::cli
