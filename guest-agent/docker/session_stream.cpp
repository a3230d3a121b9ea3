#include "guest-agent/docker/session_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "guest-agent/containers/sessions/raw_relay.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/http/stream_head.hpp"

namespace tarnel::agent::docker {

namespace asio = boost::asio;

namespace {

// Docker tells why a process did not start on its output stream, where its clients show it.
asio::awaitable<void> write_start_failure(DockerRequest& request, std::string reason, bool tty) {
  const std::string text = reason + "\r\n";
  const std::string framed =
      tty ? text
          : sessions::multiplexed_header(StdStream::out, static_cast<std::uint32_t>(text.size())) +
                text;
  co_await write_raw(request, framed);
}

}  // namespace

asio::awaitable<void> serve_session_stream(DockerRequest& request,
                                           const sessions::SessionTarget& target,
                                           SessionStreamOptions options) {
  // Joined before the client hears the answer: it starts the container once it has, and the
  // first output must find this session there.
  const auto subscriber = target.hub->subscribe(co_await asio::this_coro::executor);
  if (options.stdin) subscriber->claim_input();
  if (!co_await write_raw(request, raw_stream_head(request.header("Upgrade")))) co_return;
  // From here on the relay keeps its own deadlines.
  request.stream.expires_never();
  if (target.start) {
    if (auto started = co_await target.start(); !started) {
      co_await write_start_failure(request, started.error().message(), options.tty);
      co_return;
    }
  }
  const auto pending = request.buffer.data();
  std::string received(static_cast<const char*>(pending.data()), pending.size());
  request.buffer.consume(request.buffer.size());
  co_await sessions::relay_raw(request.stream.socket(), std::move(received), *subscriber,
                               options.tty, options.close_input_at_end,
                               std::move(options.detach_sequence));
}

}  // namespace tarnel::agent::docker
