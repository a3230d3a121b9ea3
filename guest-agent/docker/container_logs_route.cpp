/*
 * Serves a container's logs. It refuses time ranges and stdin attachment, checks "tail", and
 * inspects the container to learn whether it has a terminal. It then opens either a hijacked
 * connection, writing the 101 head raw, or a chunked answer. The records come from the
 * "container.logs" call through LogFrames, raced against the client leaving. The chunked body is
 * closed only when the log call ends first on a connection that is not hijacked.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "common/json_members.hpp"
#include "guest-agent/containers/logs/logs_method.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"
#include "guest-agent/containers/sessions/raw_relay.hpp"
#include "guest-agent/docker/container_routes.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/http/client_gone.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using common::Result;
using nlohmann::json;

constexpr std::string_view raw_stream = "application/vnd.docker.raw-stream";
// Written as is when the client asked to upgrade; records then follow on the bare connection.
constexpr std::string_view upgraded_head =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// The log's records as Docker's clients read them: raw for a container with a terminal, else
// each behind its multiplexed header; in chunks, or as they are on a hijacked connection.
class LogFrames final : public Output {
 public:
  LogFrames(DockerRequest& request, bool tty, bool hijacked, bool stdout_wanted, bool stderr_wanted)
      : request_(request),
        tty_(tty),
        hijacked_(hijacked),
        stdout_wanted_(stdout_wanted),
        stderr_wanted_(stderr_wanted) {}

  // A stream the client did not ask for is dropped but reported as sent, so the log goes on.
  asio::awaitable<Result<void>> out(std::string text) override {
    if (!stdout_wanted_) co_return Result<void>{};
    co_return co_await send(StdStream::out, std::move(text));
  }
  asio::awaitable<Result<void>> err(std::string text) override {
    if (!stderr_wanted_) co_return Result<void>{};
    co_return co_await send(StdStream::err, std::move(text));
  }

 private:
  asio::awaitable<Result<void>> send(StdStream stream, std::string text) {
    // Without a terminal, each record gets a multiplexed header naming its stream and its length,
    // so the client can separate stdout from stderr.
    if (!tty_) {
      text.insert(0, sessions::multiplexed_header(stream, static_cast<std::uint32_t>(text.size())));
    }
    const bool written =
        hijacked_ ? co_await write_raw(request_, text) : co_await write_chunk(request_, text);
    // A failed write is returned as an error so that the log call stops.
    if (!written) co_return common::fail("the client went away");
    co_return Result<void>{};
  }

  DockerRequest& request_;
  const bool tty_;
  const bool hijacked_;
  const bool stdout_wanted_;
  const bool stderr_wanted_;
};

// "all", -1 or nothing is every record; else a count, refused here when it is too large rather
// than after the stream has begun.
Result<std::optional<std::int64_t>> tail_of(std::string_view text) {
  // "" or "all" is every record, as is "-1". "5" gives 5. "-2" and "5x" are refused, and so is any
  // count above logs::max_tail.
  if (text.empty() || text == "all") return std::nullopt;
  std::int64_t count = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), count);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || count < -1) {
    return common::fail("invalid log tail");
  }
  if (count > logs::max_tail) {
    return common::fail("invalid log tail: at most " + std::to_string(logs::max_tail) + " records");
  }
  if (count == -1) return std::nullopt;
  return count;
}

// "0" counts as no bound.
bool time_bound_set(std::string_view value) { return !value.empty() && value != "0"; }

}  // namespace

asio::awaitable<void> serve_container_logs(AdapterContext& context, DockerRequest& request) {
  if (time_bound_set(request.query_value("since")) ||
      time_bound_set(request.query_value("until"))) {
    co_return co_await reply_message(request, http::status::not_implemented,
                                     "Tarnel does not support log time ranges");
  }
  if (request.query_flag("stdin")) {
    co_return co_await reply_message(request, http::status::not_implemented,
                                     "Tarnel does not support stdin attachment");
  }
  auto tail = tail_of(request.query_value("tail"));
  if (!tail) co_return co_await reply_error(request, tail.error());
  // The container from the path, inspected first so that Tty is known before any frame is written.
  const json target{{"id", request.params.at(0)}};
  auto inspected = co_await context.calls.call("container.inspect", target);
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  const json* config = common::find_member(*inspected, "Config");
  const json* tty = config != nullptr ? common::find_member(*config, "Tty") : nullptr;

  json params{{"id", request.params.at(0)},
              {"follow", request.query_flag("follow")},
              {"timestamps", request.query_flag("timestamps")}};
  // "tail" is sent only when it is a count.
  if (*tail) params["tail"] = **tail;
  // Without either flag a client wants both streams.
  const bool stdout_flag = request.query_flag("stdout");
  const bool stderr_flag = request.query_flag("stderr");
  // stdout=1 alone gives only stdout; with neither flag, both are sent.
  const bool both = !stdout_flag && !stderr_flag;

  // Any Upgrade header makes this a hijacked connection, and its deadline is cleared, since a
  // followed log may be silent for long.
  const bool hijacked = !request.header("Upgrade").empty();
  if (hijacked) {
    request.stream.expires_never();
    if (!co_await write_raw(request, upgraded_head)) co_return;
  } else if (!co_await open_chunked(request, raw_stream)) {
    co_return;
  }
  LogFrames frames(request, tty != nullptr && tty->is_boolean() && tty->get<bool>(), hijacked,
                   both || stdout_flag, both || stderr_flag);
  // Whichever ends first cancels the other.
  auto outcome = co_await (context.calls.call("container.logs", params, frames) ||
                           client_gone(request.stream.socket()));
  // A log that cannot be read any further ends the stream early; the client sees it end.
  if (outcome.index() == 0 && !hijacked) co_await finish_chunks(request);
}

}  // namespace tarnel::agent::docker
