#include "guest-agent/containers/sessions/process_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::Result;

// How long output a descendant still writes is relayed after the process itself has exited.
constexpr auto output_grace = 2s;
constexpr std::size_t read_chunk_bytes = 16'384;

// A signal that stays set once raised: raising closes the channel, which completes every
// present and future wait.
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> wait_for(Latch& latch) {
  co_await latch.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> relay_stream(OutputTap& output, asio::posix::stream_descriptor* source,
                                   StdStream stream, Latch& stop) {
  if (source == nullptr) co_return;
  std::string buffer(read_chunk_bytes, '\0');
  for (;;) {
    // Only the wait for output is ever cancelled: output once read is always handed on.
    auto outcome = co_await (
        source->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
        wait_for(stop));
    if (outcome.index() == 1) co_return;
    auto [error, read] = std::get<0>(outcome);
    // A terminal's other end reports EIO once the last process holding it has gone.
    if (error) co_return;
    co_await output.publish(stream, std::string_view(buffer.data(), read));
  }
}

}  // namespace

asio::awaitable<Result<int>> relay_process(OutputTap& output, SessionProcess& process) {
  const auto executor = co_await asio::this_coro::executor;
  Latch outputs_ended(executor, 0);
  Latch stop(executor, 0);
  Result<int> status = common::fail("process did not end");
  auto outputs = [&]() -> asio::awaitable<void> {
    co_await (relay_stream(output, process.output(StdStream::out), StdStream::out, stop) &&
              relay_stream(output, process.output(StdStream::err), StdStream::err, stop));
    outputs_ended.close();
  };
  auto watch_exit = [&]() -> asio::awaitable<void> {
    status = co_await process.wait();
    asio::steady_timer grace(executor, output_grace);
    co_await (wait_for(outputs_ended) || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
    stop.close();
  };
  co_await (outputs() && watch_exit());
  co_return status;
}

asio::awaitable<void> relay_to_hub(SessionHub& hub, SessionProcess& process) {
  const auto status = co_await relay_process(hub, process);
  co_await hub.finish(status.value_or(1));
}

}  // namespace tarnel::agent::sessions
