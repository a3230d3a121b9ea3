/*
 * Serves Docker's stats endpoint by calling container.stats once a second and rendering each
 * result with render_stats against the sample before it. It answers either once with a plain JSON
 * reply or as a chunked stream of one JSON line per sample. The stream ends when a call fails, a
 * write fails or the client leaves.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "guest-agent/containers/timestamp.hpp"
#include "guest-agent/docker/container_routes.hpp"
#include "guest-agent/docker/container_stats.hpp"
#include "guest-agent/docker/guest_facts.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/http/client_gone.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr auto sample_interval = std::chrono::seconds(1);

// Waits one sample interval; false when the client left meanwhile.
asio::awaitable<bool> pause_between_samples(DockerRequest& request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, sample_interval);
  auto outcome =
      co_await (timer.async_wait(asio::use_awaitable) || client_gone(request.stream.socket()));
  // Index 0 is the timer, so true means the full interval passed; when the client leaves first,
  // the timer is cancelled.
  co_return outcome.index() == 0;
}

}  // namespace

asio::awaitable<void> serve_container_stats(AdapterContext& context, DockerRequest& request) {
  const json target{{"id", request.params.at(0)}};
  auto inspected = co_await context.calls.call("container.inspect", target);
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  // Streaming is the default; only a false `stream` flag turns it off.
  const bool streaming = !is_false_flag(request.query_value("stream"));
  const bool one_shot = request.query_flag("one-shot");
  StatsContext stats_context{
      agent_text(*inspected, "id"), agent_text(*inspected, "name"), "", 0, processor_count(),
      memory_total_bytes()};
  const json by_id{{"id", stats_context.id}};

  json previous;
  bool opened = false;
  // The first sample only sets the base of the next, so that its CPU figures cover a second.
  bool kept_only = !one_shot;
  for (;;) {
    auto metrics = co_await context.calls.call("container.stats", by_id);
    if (!metrics) {
      // Before the head is out, the failure can still be sent as an error reply; after it, the
      // stream is just finished.
      if (!opened) co_return co_await reply_error(request, metrics.error());
      break;
    }
    stats_context.read = rfc3339_nanos(now_nanos());
    stats_context.system_cpu_nanos = system_cpu_nanos();
    json sample = render_stats(*metrics, stats_context, previous);
    if (!kept_only) {
      // Without streaming, the second sample (or the first, with one-shot) is the whole answer.
      if (!streaming) co_return co_await reply_json(request, http::status::ok, sample);
      if (!opened) {
        if (!co_await open_chunked(request, "application/json")) co_return;
        opened = true;
      }
      if (!co_await write_chunk(request, json_line(sample))) co_return;
    }
    kept_only = false;
    previous = std::move(sample);
    // A client that has left ends the handler without the closing chunk.
    if (!co_await pause_between_samples(request)) co_return;
  }
  co_await finish_chunks(request);
}

}  // namespace tarnel::agent::docker
