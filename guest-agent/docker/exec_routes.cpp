/*
 * Implements the Docker exec and attach endpoints on top of the session targets. Creating an exec
 * checks the body and that the container is running, then stores the resulting SessionOptions in
 * an ExecTable that the four exec routes share. Starting an exec claims it once, opens a session,
 * streams it to the client and marks the instance ended; inspect reports the instance's state.
 * Resizing an exec goes through the hub that only a started instance has, while attach and
 * container resize open an attach session to the container instead.
 */
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <memory>

#include "common/json_members.hpp"
#include "guest-agent/containers/create_options.hpp"
#include "guest-agent/containers/sessions/detach_keys.hpp"
#include "guest-agent/docker/exec_table.hpp"
#include "guest-agent/docker/json_body.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/route_table.hpp"
#include "guest-agent/docker/session_stream.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using common::Result;
using nlohmann::json;

// An absent or null member is an empty list. Any other non-array value, or any element that is not
// a string, gives nullopt, which callers report as an invalid JSON object.
std::optional<std::vector<std::string>> string_list_of(const json& body, std::string_view name) {
  const json* value = common::find_member(body, name);
  if (value == nullptr || value->is_null()) return std::vector<std::string>{};
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& word : *value) {
    if (!word.is_string()) return std::nullopt;
    words.push_back(word.get<std::string>());
  }
  return words;
}

// Only a JSON true counts: "true" as text, or 1, reads as false.
bool flag_of(const json& body, std::string_view name) {
  const json* value = common::find_member(body, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// [height, width]: both 0 or both set, each at most 65535; absent or null is no size.
Result<std::pair<std::uint16_t, std::uint16_t>> console_size_of(const json& body) {
  const json* value = common::find_member(body, "ConsoleSize");
  // {0, 0} stands for "no size", and callers then leave the options' own size untouched.
  if (value == nullptr || value->is_null()) return std::pair<std::uint16_t, std::uint16_t>{0, 0};
  if (!value->is_array() || value->size() != 2 || !(*value)[0].is_number_unsigned() ||
      !(*value)[1].is_number_unsigned()) {
    return common::fail("invalid ConsoleSize");
  }
  const auto height = (*value)[0].get<std::uint64_t>();
  const auto width = (*value)[1].get<std::uint64_t>();
  // [24, 80] passes, [0, 0] passes as no size, [24, 0] fails because only one side is zero, and
  // [70000, 80] fails the 16-bit range.
  if (height > 65535 || width > 65535 || (height == 0) != (width == 0)) {
    return common::fail("invalid ConsoleSize");
  }
  return std::pair{static_cast<std::uint16_t>(height), static_cast<std::uint16_t>(width)};
}

// The checks run in order, from the cheapest to the one that needs the agent. The body is checked
// first, then privileged mode is refused, then the container is inspected and must be running,
// then the options are validated, then sessions may veto them, and only then is the instance
// stored.
asio::awaitable<void> create_exec(AdapterContext& context, ExecTable& execs,
                                  DockerRequest& request) {
  auto body = co_await read_json_object(request);
  if (!body) co_return co_await reply_error(request, body.error());
  const auto command = string_list_of(*body, "Cmd");
  const auto env = string_list_of(*body, "Env");
  if (!command || !env)
    co_return co_await reply_error(request, common::Error("invalid JSON object"));
  // The command must be non-empty; inspect_exec relies on this when it reads command.front().
  if (command->empty())
    co_return co_await reply_error(request, common::Error("command is required"));
  // Privileged exec is refused with 501 before the container is contacted.
  if (flag_of(*body, "Privileged")) {
    co_return co_await reply_message(request, http::status::not_implemented,
                                     "Tarnel does not support privileged exec");
  }
  auto size = console_size_of(*body);
  if (!size) co_return co_await reply_error(request, size.error());
  auto detach_sequence = sessions::parse_detach_keys(common::text_member(*body, "DetachKeys"));
  if (!detach_sequence) co_return co_await reply_error(request, detach_sequence.error());
  const json target{{"id", request.params.at(0)}};
  auto inspected = co_await context.calls.call("container.inspect", target);
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  const json* state = common::find_member(*inspected, "State");
  // A missing State, or a Running that is not true, answers 409.
  if (state == nullptr || !flag_of(*state, "Running")) {
    co_return co_await reply_message(request, http::status::conflict,
                                     "Container " + request.params.at(0) + " is not running");
  }
  sessions::SessionOptions options;
  // The id the inspection returns is stored, rather than the path text.
  options.id = agent_text(*inspected, "id");
  options.command = *command;
  options.env = *env;
  options.workdir = common::text_member(*body, "WorkingDir");
  options.user = common::text_member(*body, "User");
  options.stdin = flag_of(*body, "AttachStdin");
  options.tty = flag_of(*body, "Tty");
  if (size->first != 0) {
    options.height = size->first;
    options.width = size->second;
  }
  // refusal_status picks the HTTP status from the validation message, and that message is passed
  // to the client as given.
  if (auto checked = validate_exec(options.command, options.env, options.workdir, options.user);
      !checked) {
    const std::string& message = checked.error().message();
    co_return co_await reply_message(request, refusal_status(message), message);
  }
  // Without session targets this check is skipped; start_exec later refuses such an instance.
  if (context.sessions != nullptr) {
    if (auto checked = co_await context.sessions->check(options); !checked) {
      co_return co_await reply_error(request, checked.error());
    }
  }
  // add fails only when the table is full, which is answered with 503.
  auto id = execs.add(std::move(options), std::move(*detach_sequence));
  if (!id) {
    co_return co_await reply_message(request, http::status::service_unavailable,
                                     id.error().message());
  }
  const json answer{{"Id", *id}};
  co_await reply_json(request, http::status::created, answer);
}

asio::awaitable<void> no_such_exec(DockerRequest& request) {
  co_await reply_message(request, http::status::not_found, "No such exec instance");
}

// The instance is a copy taken from the table, so later changes to the table do not show in it.
// Claiming it is the step that makes a second start fail.
asio::awaitable<void> start_exec(AdapterContext& context, ExecTable& execs,
                                 DockerRequest& request) {
  const std::string& id = request.params.at(0);
  auto body = co_await read_json_object(request);
  if (!body) co_return co_await reply_error(request, body.error());
  auto instance = execs.find(id);
  if (!instance) co_return co_await no_such_exec(request);
  if (flag_of(*body, "Detach")) {
    co_return co_await reply_message(request, http::status::not_implemented,
                                     "Tarnel does not support detached exec");
  }
  auto size = console_size_of(*body);
  if (!size) co_return co_await reply_error(request, size.error());
  // claim_start is done under the table's mutex, so of two concurrent starts only one proceeds and
  // the other gets 409.
  if (!execs.claim_start(id)) {
    co_return co_await reply_message(request, http::status::conflict,
                                     "Exec instance has already started");
  }
  // Once claimed, every failure path calls set_ended; otherwise running() would report the
  // instance as running for ever and the table would never prune it.
  if (context.sessions == nullptr) {
    execs.set_ended(id);
    co_return co_await reply_error(request, common::Error("stream upgrade unavailable"));
  }
  sessions::SessionOptions options = instance->options;
  // A size sent with start applies to this run only; the stored options keep the size given at
  // create.
  if (size->first != 0) {
    options.height = size->first;
    options.width = size->second;
  }
  auto target = co_await context.sessions->open(options);
  if (!target) {
    execs.set_ended(id);
    co_return co_await reply_error(request, target.error());
  }
  // Stores the hub and status so that inspect and resize can reach the running process.
  execs.set_process(id, target->hub, target->status);
  // Named, not a temporary in the co_await: GCC destroys such a temporary twice when it owns
  // memory.
  SessionStreamOptions stream{options.tty, options.stdin, true, instance->detach_sequence};
  co_await serve_session_stream(request, *target, std::move(stream));
  // Reached when the stream ends; set_ended drops the hub but keeps the status for later inspects.
  execs.set_ended(id);
}

asio::awaitable<void> inspect_exec(ExecTable& execs, DockerRequest& request) {
  auto instance = execs.find(request.params.at(0));
  if (!instance) co_return co_await no_such_exec(request);
  const auto& options = instance->options;
  // Before start there is no status, so ExitCode is null and Pid is 0. While the process runs,
  // exit_code is empty and ExitCode stays null.
  const auto exit_code = instance->status ? instance->status->exit_code() : std::nullopt;
  const auto pid = instance->status ? instance->status->pid() : std::nullopt;
  // Everything after the first word; the first word is reported as the entrypoint.
  const std::vector<std::string> arguments(options.command.begin() + 1, options.command.end());
  const json answer{{"ID", instance->id},
                    {"ContainerID", options.id},
                    {"Running", ExecTable::running(*instance)},
                    {"ExitCode", exit_code ? json(*exit_code) : json(nullptr)},
                    {"Pid", pid.value_or(0)},
                    {"OpenStdin", options.stdin},
                    {"OpenStdout", true},
                    {"OpenStderr", true},
                    {"ProcessConfig",
                     {{"tty", options.tty},
                      {"entrypoint", options.command.front()},
                      {"arguments", arguments},
                      {"privileged", false},
                      {"user", options.user}}}};
  co_await reply_json(request, http::status::ok, answer);
}

// `h` and `w` of a resize request; bad values are left to the terminal's own check.
std::int64_t dimension(const DockerRequest& request, std::string_view key) {
  const std::string_view text = request.query_value(key);
  std::int64_t value = 0;
  // The parse error is ignored: "abc" leaves 0, and "80x" gives 80 because from_chars stops at the
  // first non-digit.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

asio::awaitable<void> resize_hub(DockerRequest& request, sessions::SessionHub& hub) {
  // A subscriber on the current executor is the handle through which the terminal is resized.
  const auto subscriber = hub.subscribe(co_await asio::this_coro::executor);
  // The width is passed first and the height second, the reverse of the query's h/w naming order.
  auto resized = co_await subscriber->resize(dimension(request, "w"), dimension(request, "h"));
  if (!resized) co_return co_await reply_error(request, resized.error());
  co_await reply_empty(request, http::status::ok);
}

asio::awaitable<void> resize_exec(ExecTable& execs, DockerRequest& request) {
  auto instance = execs.find(request.params.at(0));
  if (!instance) co_return co_await no_such_exec(request);
  // There is no hub before start, and none after the session ends, because set_ended drops it.
  // Both cases answer 409 "exec has not started".
  if (!instance->hub) {
    co_return co_await reply_message(request, http::status::conflict, "exec has not started");
  }
  co_await resize_hub(request, *instance->hub);
}

asio::awaitable<Result<sessions::SessionTarget>> attach_target(AdapterContext& context,
                                                               const std::string& container) {
  // Without session targets, attach and container resize fail before opening anything.
  if (context.sessions == nullptr) co_return common::fail("stream upgrade unavailable");
  sessions::SessionOptions options;
  options.id = container;
  options.attach = true;
  co_return co_await context.sessions->open(options);
}

asio::awaitable<void> attach(AdapterContext& context, DockerRequest& request) {
  const json target{{"id", request.params.at(0)}};
  auto inspected = co_await context.calls.call("container.inspect", target);
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  const json* config = common::find_member(*inspected, "Config");
  const json none = json::object();
  // A container without Config is read as an empty object, so Tty and StdinOnce both become false.
  const json& settings = config != nullptr ? *config : none;
  // The detach keys come from the query here, not from a body as in create_exec.
  auto detach_sequence = sessions::parse_detach_keys(request.query_value("detachKeys"));
  if (!detach_sequence) co_return co_await reply_error(request, detach_sequence.error());
  auto session = co_await attach_target(context, agent_text(*inspected, "id"));
  if (!session) co_return co_await reply_error(request, session.error());
  // Tty and StdinOnce come from the container's config, while stdin comes from the request's stdin
  // query flag.
  SessionStreamOptions stream{flag_of(settings, "Tty"), request.query_flag("stdin"),
                              flag_of(settings, "StdinOnce"), std::move(*detach_sequence)};
  co_await serve_session_stream(request, *session, std::move(stream));
}

asio::awaitable<void> resize_container(AdapterContext& context, DockerRequest& request) {
  // The container's terminal is reached by opening an attach session only to get its hub.
  auto session = co_await attach_target(context, request.params.at(0));
  if (!session) co_return co_await reply_error(request, session.error());
  co_await resize_hub(request, *session->hub);
}

}  // namespace

// The exec lambdas capture execs by value, which keeps the table alive as long as the route table
// holds them. context is captured by reference, so it must outlive the table; in DockerRoute,
// context_ is declared before routes_ for this reason.
void add_exec_routes(RouteTable& table, AdapterContext& context) {
  using http::verb;
  // Shared by the routes' handlers, which live as long as the table.
  auto execs = std::make_shared<ExecTable>();
  table.add(verb::post, "/containers/{id}/exec", [&context, execs](DockerRequest& request) {
    return create_exec(context, *execs, request);
  });
  table.add(verb::post, "/exec/{id}/start", [&context, execs](DockerRequest& request) {
    return start_exec(context, *execs, request);
  });
  table.add(verb::get, "/exec/{id}/json",
            [execs](DockerRequest& request) { return inspect_exec(*execs, request); });
  table.add(verb::post, "/exec/{id}/resize",
            [execs](DockerRequest& request) { return resize_exec(*execs, request); });
  table.add(verb::post, "/containers/{id}/attach",
            [&context](DockerRequest& request) { return attach(context, request); });
  table.add(verb::post, "/containers/{id}/resize",
            [&context](DockerRequest& request) { return resize_container(context, request); });
}

}  // namespace tarnel::agent::docker
