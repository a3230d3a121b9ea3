/*
 * Builds the three interactive container commands on top of run_session. Exec sends an exec
 * request. Attach first inspects the container to learn whether it has a terminal. Run creates the
 * container and passes its ID, so that run_session starts it once the session is open. Each is
 * wrapped in interruptible, so Ctrl+C during the first daemon calls abandons it with status 130.
 */
#include "cli/session_commands.hpp"

#include "api/client.hpp"
#include "cli/interruptible.hpp"
#include "cli/session_run.hpp"
#include "common/json_members.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A missing user or workdir is sent as an empty string, so the request always carries every
// member.
json exec_request(const ExecOptions& options) {
  return json{{"command", options.command},
              {"env", options.env},
              {"id", options.id},
              {"stdin", options.interactive},
              {"tty", options.tty},
              {"user", options.user.value_or("")},
              {"workdir", options.workdir.value_or("")}};
}

json attach_request(const std::string& id, bool input, bool tty) {
  return json{{"attach", true}, {"id", id}, {"stdin", input}, {"tty", tty}};
}

// Only a boolean true counts: anything else about the container's terminal means none.
bool has_terminal(const json& inspected) {
  const json* config = common::find_member(inspected, "Config");
  const json* tty = config != nullptr ? common::find_member(*config, "Tty") : nullptr;
  return tty != nullptr && tty->is_boolean() && tty->get<bool>();
}

api::Request id_request(std::string method, const std::string& id) {
  return api::Request{.method = std::move(method), .params = json{{"id", id}}};
}

asio::awaitable<common::Result<int>> attach(Invocation invocation, std::string id) {
  auto inspected = co_await api::call(invocation.vm_root, id_request("container.inspect", id));
  if (!inspected) co_return std::unexpected(inspected.error());
  // Attach always asks to forward stdin; tty follows the container's own setting, not a flag.
  auto request = attach_request(id, true, has_terminal(*inspected));
  // No start_id: the container is attached as it is and never started here.
  co_return co_await run_session(invocation.vm_root, std::move(request), std::nullopt);
}

asio::awaitable<common::Result<int>> create_and_attach(Invocation invocation,
                                                       CreateOptions options) {
  const api::Request create{.method = "container.create", .params = create_params(options)};
  auto created = co_await api::call(invocation.vm_root, create);
  if (!created) co_return std::unexpected(created.error());
  const json* id = common::find_member(*created, "id");
  // A create result without a string id cannot be attached to, so this fails before any session is
  // opened.
  if (id == nullptr || !id->is_string()) co_return common::fail("Missing container ID");
  auto request = attach_request(id->get<std::string>(), options.interactive, options.tty);
  co_return co_await run_session(invocation.vm_root, std::move(request), id->get<std::string>());
}

}  // namespace

// Ctrl+C before the session is open abandons it like any other request; once it is open, the
// session listens itself.
asio::awaitable<common::Result<int>> exec_session(Invocation invocation, ExecOptions options) {
  return interruptible(
      run_session(std::move(invocation.vm_root), exec_request(options), std::nullopt),
      ListenFailure::report);
}

asio::awaitable<common::Result<int>> attach_session(Invocation invocation, std::string id) {
  return interruptible(attach(std::move(invocation), std::move(id)), ListenFailure::report);
}

asio::awaitable<common::Result<int>> interactive_run(Invocation invocation, CreateOptions options) {
  return interruptible(create_and_attach(std::move(invocation), std::move(options)),
                       ListenFailure::report);
}

}  // namespace tarnel::cli
