/*
 * Serves ping, version, info, plugin inspect and the event stream. info makes three agent calls in
 * turn and folds their results into Docker's info object. event_stream parses since, until and
 * filters, takes a stream from DockerEvents and sends a chunked head. It then sends the retained
 * events when `since` was given, and afterwards waits for each new event while racing the client's
 * disconnect and the `until` deadline, writing each event that passes the filters as a chunk.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "guest-agent/containers/seccomp_profile.hpp"
#include "guest-agent/docker/architecture.hpp"
#include "guest-agent/docker/event_query.hpp"
#include "guest-agent/docker/guest_facts.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/route_table.hpp"
#include "guest-agent/http/client_gone.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// Reported as Version by /version, as ServerVersion by /info, and in the component list.
constexpr std::string_view server_version = "0.1.0";

json version_object() {
  return json{
      {"Version", server_version},
      {"ApiVersion", "1.47"},
      {"MinAPIVersion", "1.24"},
      {"Os", "linux"},
      {"Arch", docker_architecture()},
      {"GitCommit", ""},
      {"GoVersion", ""},
      {"KernelVersion", ""},
      {"BuildTime", ""},
      // The builder behind POST /build, as Builder-Version on /_ping says: the classic
      // builder API, served by buildah.
      {"Components",
       json::array(
           {{{"Name", "Tarnel (containerd)"}, {"Version", server_version}},
            {{"Name", "Builder"}, {"Version", "1"}, {"Details", {{"Engine", "buildah"}}}}})}};
}

// Any state other than "running" or "paused", including "created", "exited" or a missing state,
// counts as stopped. For example, running, exited and created give 1 running, 0 paused and 2
// stopped.
json info_object(const json& runtime, const json& containers, const json& images) {
  std::int64_t running = 0;
  std::int64_t paused = 0;
  std::int64_t stopped = 0;
  for (const auto& container : containers) {
    const std::string state = agent_text(container, "state");
    if (state == "running") {
      ++running;
    } else if (state == "paused") {
      ++paused;
    } else {
      ++stopped;
    }
  }
  const json* version = agent_member(runtime, "version");
  const json none = json::object();
  // Without a version record in the runtime info, `revision` comes out empty.
  const json& record = version != nullptr ? *version : none;
  const std::string revision = agent_text(record, "revision");
  return json{{"ID", "tarnel"},
              {"Name", "tarnel"},
              {"ServerVersion", server_version},
              {"OSType", "linux"},
              {"Architecture", docker_architecture()},
              {"OperatingSystem", "Alpine Linux"},
              {"Driver", "overlayfs"},
              {"NCPU", processor_count()},
              {"MemTotal", memory_total_bytes()},
              {"Containers", containers.size()},
              {"ContainersRunning", running},
              {"ContainersPaused", paused},
              {"ContainersStopped", stopped},
              {"Images", images.is_array() ? images.size() : 0},
              {"DockerRootDir", "/var/lib/tarnel"},
              {"SecurityOptions", json::array({seccomp_security_option})},
              {"Warnings", json::array()},
              {"Swarm", {{"LocalNodeState", "inactive"}}},
              {"Plugins", {{"Volume", {"local"}}, {"Network", {"bridge"}}}},
              {"RegistryConfig", {{"IndexConfigs", json::object()}}},
              {"Runtimes", {{"io.containerd.runc.v2", json::object()}}},
              {"DefaultRuntime", "io.containerd.runc.v2"},
              {"ContainerdCommit", {{"ID", revision}, {"Expected", ""}}}};
}

// Also serves HEAD /_ping; reply_text leaves the body empty for HEAD.
asio::awaitable<void> ping(DockerRequest& request) {
  co_await reply_text(request, http::status::ok, "text/plain", "OK");
}

asio::awaitable<void> version(DockerRequest& request) {
  const json body = version_object();
  co_await reply_json(request, http::status::ok, body);
}

asio::awaitable<void> info(const AgentCalls& calls, DockerRequest& request) {
  // Named: g++ 12 cannot build a braced temporary inside a co_await.
  const json all{{"all", true}};
  const json none = json::object();
  // The calls run one after another, and the first failure answers the client, so the later calls
  // are not made.
  auto runtime = co_await calls.call("runtime.info", none);
  if (!runtime) co_return co_await reply_error(request, runtime.error());
  // `all` makes the agent list stopped containers too, so the counts cover every container.
  auto containers = co_await calls.call("container.list", all);
  if (!containers) co_return co_await reply_error(request, containers.error());
  auto images = co_await calls.call("image.list", none);
  if (!images) co_return co_await reply_error(request, images.error());
  const json body = info_object(*runtime, *containers, *images);
  co_await reply_json(request, http::status::ok, body);
}

// The next event for the stream, or nothing once it should end: the client left, the window
// closed, or the stream fell behind and was dropped.
asio::awaitable<std::optional<EventText>> next_event(DockerEvents::Stream& stream,
                                                     DockerRequest& request,
                                                     const EventQuery& query) {
  asio::steady_timer window(co_await asio::this_coro::executor);
  // `until` is taken as nanoseconds since the Unix epoch. A time already past gives a negative
  // wait, so the timer fires at once and the stream ends.
  if (query.until) {
    const auto until = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(*query.until)));
    const auto left = until - std::chrono::system_clock::now();
    window.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  } else {
    // Without `until` the window never closes.
    window.expires_at(asio::steady_timer::time_point::max());
  }
  // The `||` operator completes with whichever operation finishes first and cancels the others.
  // Index 0 holds stream.next()'s result, which may itself be empty; index 1 or 2 means the client
  // left or the window closed.
  auto outcome = co_await (stream.next() || client_gone(request.stream.socket()) ||
                           window.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Writes the event when it passes the stream's filters; false once the client has gone.
asio::awaitable<bool> send_if_wanted(DockerRequest& request, const EventQuery& query,
                                     const EventText& event) {
  // Each event is parsed from its text for this stream's filters. An event that does not pass is
  // skipped, and true keeps the stream going.
  if (!query.matches(json::parse(*event))) co_return true;
  co_return co_await write_chunk(request, *event);
}

asio::awaitable<void> event_stream(DockerEvents& events, DockerRequest& request) {
  auto query = parse_event_query(request.query_value("since"), request.query_value("until"),
                                 request.query_value("filters"));
  // A bad query is answered before a stream slot is taken.
  if (!query) co_return co_await reply_error(request, query.error());
  auto stream = events.open(co_await asio::this_coro::executor);
  if (!stream) {
    // A missing stream means DockerEvents gave out no slot; the client gets 503 before any head
    // has been written.
    co_return co_await reply_message(request, http::status::service_unavailable,
                                     "Too many event streams");
  }
  // Once the chunked head is out, an error can no longer change the status; the stream can only
  // end.
  if (!co_await open_chunked(request, "application/json")) co_return;
  // Past events only for a client that asks from a time on: without `since` a stream starts now.
  for (const auto& event : stream->retained()) {
    if (!query->since) break;
    if (!co_await send_if_wanted(request, *query, event)) co_return;
  }
  // Runs until next_event ends the stream. A failed write returns at once, without the final
  // chunk.
  for (;;) {
    auto event = co_await next_event(*stream, request, *query);
    if (!event) break;
    if (!co_await send_if_wanted(request, *query, *event)) co_return;
  }
  // Reached whichever way the wait ended, including when the client left.
  co_await finish_chunks(request);
}

// Tarnel has no plugins. `docker inspect NAME` asks for a plugin after the other kinds of object,
// and says "No such object" only when that is answered as not found.
asio::awaitable<void> inspect_plugin(DockerRequest& request) {
  // The name is the decoded `{name}` segment.
  co_await reply_message(request, http::status::not_found, "No such plugin: " + request.params[0]);
}

}  // namespace

// These handlers take only the request; the lambdas capture members of `context` by reference, so
// the context must outlive the table.
void add_system_routes(RouteTable& table, AdapterContext& context) {
  table.add(http::verb::get, "/_ping", ping);
  table.add(http::verb::head, "/_ping", ping);
  table.add(http::verb::get, "/version", version);
  table.add(http::verb::get, "/info",
            [&calls = context.calls](DockerRequest& request) { return info(calls, request); });
  table.add(http::verb::get, "/plugins/{name}/json", inspect_plugin);
  table.add(http::verb::get, "/events", [&events = context.events](DockerRequest& request) {
    return event_stream(events, request);
  });
}

}  // namespace tarnel::agent::docker
