/*
 * Serves Docker's container endpoints. Each request becomes a call on the agent's method channel
 * (`context.calls.call`), and the result is written back in Docker's reply shape.
 * add_container_routes binds each handler to the one AdapterContext and registers it on the
 * RouteTable by verb and path. The handlers read `{id}` from `request.params`, query values and,
 * for create, a JSON body. Each handler here replies once: on the first failed step it sends the
 * error and returns, otherwise it sends the success reply. Only wait streams, and it opens a
 * chunked reply before its result is known.
 */
#include "guest-agent/docker/container_routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>

#include "guest-agent/docker/container_list.hpp"
#include "guest-agent/docker/create_translation.hpp"
#include "guest-agent/docker/json_body.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/http/client_gone.hpp"
#include "guest-agent/methods/in_process.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using common::Result;
using nlohmann::json;

// The `{id}` path segment, sent as the `id` parameter that the per-container calls below pass.
json target_of(const DockerRequest& request) { return json{{"id", request.params.at(0)}}; }

// Docker clients name signals "HUP", "SIGHUP" or "1"; the runtime knows "SIGHUP".
std::string runtime_signal(std::string_view given) {
  // Only these numbers map to names: "9" becomes "SIGKILL", while a number not in the table, such
  // as "30", is passed on as given.
  static const std::pair<int, const char*> numbers[] = {
      {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},  {9, "SIGKILL"}, {10, "SIGUSR1"},
      {12, "SIGUSR2"}, {15, "SIGTERM"}, {18, "SIGCONT"}, {19, "SIGSTOP"}};
  int number = 0;
  const auto parsed = std::from_chars(given.data(), given.data() + given.size(), number);
  // A text counts as a number only when it parses whole, so "9x" falls through to the name branch
  // and becomes "SIG9X".
  if (!given.empty() && parsed.ec == std::errc() && parsed.ptr == given.data() + given.size()) {
    for (const auto& [known, name] : numbers) {
      if (known == number) return name;
    }
    return std::string(given);
  }
  std::string name;
  for (const char c : given)
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // "term" becomes "SIGTERM" and "SIGKILL" stays as it is. An empty signal stays empty, so a kill
  // without `signal` sends an empty name.
  if (!name.empty() && !name.starts_with("SIG")) name.insert(0, "SIG");
  return name;
}

// The stop timeout of `t`, when given.
Result<std::optional<std::int64_t>> timeout_of(const DockerRequest& request) {
  const std::string_view text = request.query_value("t");
  // A missing or empty `t` sends no `timeout` parameter. Anything but a whole integer, such as
  // "10s", is refused.
  if (text.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    return common::fail("invalid stop timeout");
  }
  return seconds;
}

// The `limit` of a list: how many of the newest containers, in any state; none when not set.
Result<std::optional<std::size_t>> limit_of(const DockerRequest& request) {
  const std::string_view text = request.query_value("limit");
  if (text.empty()) return std::nullopt;
  std::int64_t limit = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), limit);
  // -1 and 0 are accepted and, like a missing `limit`, mean no cap. Values below -1 are refused.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || limit < -1) {
    return common::fail("invalid limit");
  }
  if (limit <= 0) return std::nullopt;
  return static_cast<std::size_t>(limit);
}

asio::awaitable<void> list(AdapterContext& context, DockerRequest& request) {
  auto filters = parse_container_filters(request.query_value("filters"));
  if (!filters) co_return co_await reply_error(request, filters.error());
  auto limit = limit_of(request);
  if (!limit) co_return co_await reply_error(request, limit.error());
  auto listed = co_await context.calls.call(list_inspected_method, json::object());
  if (!listed) co_return co_await reply_error(request, listed.error());
  // A limit lists stopped containers too, as if `all` were set.
  const bool all = request.query_flag("all") || limit->has_value();
  const auto now = std::chrono::system_clock::now();
  json entries = json::array();
  // Newest first, as the agent lists them.
  for (const auto& container : *listed) {
    // The cap counts entries that passed the filters: with limit=2 the loop stops after the second
    // match, not after the second container seen.
    if (*limit && entries.size() == **limit) break;
    const json& summary = container["summary"];
    const json& inspected = container["inspect"];
    if (container_listed(summary, inspected, all, *filters)) {
      entries.push_back(container_list_entry(summary, inspected, now));
    }
  }
  co_await reply_json(request, http::status::ok, entries);
}

asio::awaitable<void> create(AdapterContext& context, DockerRequest& request) {
  auto body = co_await read_json_object(request);
  if (!body) co_return co_await reply_error(request, body.error());
  // Some clients (dockerode) repeat the query's name in the body.
  std::string name(request.query_value("name"));
  // The query's name wins, and the body's name is used only when the query has none. It is erased
  // either way, so translate_create, which refuses unknown non-default fields, never sees it.
  if (const auto given = body->find("name"); given != body->end()) {
    if (name.empty() && given->is_string()) name = given->get<std::string>();
    body->erase(given);
  }
  auto options = translate_create(*body, name);
  // Translation errors and validation errors take the same path, so both get the status
  // refusal_status picks from the message.
  common::Result<void> checked =
      options ? validate_create_options(*options) : std::unexpected(options.error());
  if (!checked) {
    const std::string& message = checked.error().message();
    co_return co_await reply_message(request, refusal_status(message), message);
  }
  auto created = co_await context.calls.call("container.create", encode_create_options(*options));
  if (!created) co_return co_await reply_error(request, created.error());
  // A successful call whose answer has no ID is still answered as an error, not as 201 with an
  // empty Id.
  const std::string id = agent_text(*created, "id");
  if (id.empty()) {
    co_return co_await reply_error(request, common::Error("runtime returned no container ID"));
  }
  const json answer{{"Id", id}, {"Warnings", json::array()}};
  co_await reply_json(request, http::status::created, answer);
}

asio::awaitable<void> inspect(AdapterContext& context, DockerRequest& request) {
  auto inspected = co_await context.calls.call("container.inspect", target_of(request));
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  co_await reply_json(request, http::status::ok, *inspected);
}

// start, stop, restart, kill, pause, unpause. The runtime announces what it did.
asio::awaitable<void> change(AdapterContext& context, DockerRequest& request,
                             std::string_view method, std::string_view action) {
  json params = target_of(request);
  // Custom stop signals are refused with 501 before anything reaches the runtime. Only stop and
  // restart take `t`.
  if (action == "stop" || action == "restart") {
    if (!request.query_value("signal").empty()) {
      co_return co_await reply_message(request, http::status::not_implemented,
                                       "Tarnel does not support custom stop signals");
    }
    auto timeout = timeout_of(request);
    if (!timeout) co_return co_await reply_error(request, timeout.error());
    if (*timeout) params["timeout"] = **timeout;
  }
  // Only kill passes a signal, and runtime_signal translates it first.
  if (action == "kill") params["signal"] = runtime_signal(request.query_value("signal"));
  auto changed = co_await context.calls.call(method, params);
  if (!changed) {
    // Docker answers a start of a running container with "not modified", and its clients
    // take that as success.
    if (action == "start" && changed.error().message() == "container is already running") {
      co_return co_await reply_empty(request, http::status::not_modified);
    }
    co_return co_await reply_error(request, changed.error());
  }
  co_await reply_empty(request, http::status::no_content);
}

// Docker clients wait for the answer's head before they start the container, so the head goes
// out at once and the status follows when the container has stopped.
asio::awaitable<void> wait(AdapterContext& context, DockerRequest& request) {
  // Inspecting first gives an unknown container an ordinary error before the chunked head is sent.
  // It also means the wait uses the ID that inspect reports, whatever the path named.
  auto inspected = co_await context.calls.call("container.inspect", target_of(request));
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  // Docker's default is "not-running": a container that has already ended answers at once.
  std::string condition(request.query_value("condition"));
  if (condition.empty()) condition = "not-running";
  json params{{"id", agent_text(*inspected, "id")}, {"condition", condition}};
  // Once this head is out no error status can follow, so failures are reported inside the body
  // instead.
  if (!co_await open_chunked(request, "application/json")) co_return;
  // A client that gives up waiting ends the wait.
  auto outcome = co_await (context.calls.call("container.wait", params) ||
                           client_gone(request.stream.socket()));
  // Index 1 means the client went away first; the `||` operator then cancels the wait call and
  // nothing more is written.
  if (outcome.index() != 0) co_return;
  auto& waited = std::get<0>(outcome);
  // A failed wait still answers with a body: StatusCode -1, with the error text under
  // Error.Message.
  json answer{{"StatusCode", waited ? agent_number(*waited, "exit_code") : -1}};
  if (!waited) answer["Error"] = {{"Message", waited.error().message()}};
  if (co_await write_chunk(request, json_line(answer))) co_await finish_chunks(request);
}

asio::awaitable<void> rename(AdapterContext& context, DockerRequest& request) {
  json params = target_of(request);
  // An absent `name` is sent as an empty string, and the runtime decides whether to accept it.
  params["name"] = std::string(request.query_value("name"));
  auto renamed = co_await context.calls.call("container.rename", params);
  if (!renamed) co_return co_await reply_error(request, renamed.error());
  co_await reply_empty(request, http::status::no_content);
}

asio::awaitable<void> remove(AdapterContext& context, DockerRequest& request) {
  json params = target_of(request);
  // `v` is passed as the runtime's `volumes` flag.
  params["force"] = request.query_flag("force");
  params["volumes"] = request.query_flag("v");
  auto removed = co_await context.calls.call("container.remove", params);
  if (!removed) co_return co_await reply_error(request, removed.error());
  co_await reply_empty(request, http::status::no_content);
}

}  // namespace

void add_container_routes(RouteTable& table, AdapterContext& context) {
  using http::verb;
  // Captures context by reference, so the AdapterContext must outlive the table and every request
  // it serves.
  auto with_context = [&context](auto handler) -> DockerHandler {
    return [&context, handler](DockerRequest& request) { return handler(context, request); };
  };
  table.add(verb::get, "/containers/json", with_context(list));
  table.add(verb::post, "/containers/create", with_context(create));
  table.add(verb::get, "/containers/{id}/json", with_context(inspect));
  table.add(verb::delete_, "/containers/{id}", with_context(remove));
  table.add(verb::post, "/containers/{id}/wait", with_context(wait));
  table.add(verb::post, "/containers/{id}/rename", with_context(rename));
  table.add(verb::get, "/containers/{id}/logs", with_context(serve_container_logs));
  table.add(verb::get, "/containers/{id}/stats", with_context(serve_container_stats));
  // Docker's unpause is mapped to the runtime's container.resume.
  for (const auto& [action, method] :
       {std::pair{"start", "container.start"}, std::pair{"stop", "container.stop"},
        std::pair{"restart", "container.restart"}, std::pair{"kill", "container.kill"},
        std::pair{"pause", "container.pause"}, std::pair{"unpause", "container.resume"}}) {
    // action and method point at string literals, so the lambda may keep them after the loop ends.
    table.add(verb::post, std::string("/containers/{id}/") + action,
              [&context, action, method](DockerRequest& request) {
                return change(context, request, method, action);
              });
  }
}

}  // namespace tarnel::agent::docker
