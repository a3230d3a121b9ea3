#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "guest-agent/rpc/output.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// Receives a blocking method's standard output on the worker thread that runs it.
using TextSink = std::function<void(std::string text)>;
// The same for both output streams: standard error when `to_stderr` is set.
using StreamSink = std::function<void(bool to_stderr, std::string text)>;

// Runs a blocking method that writes output as it goes (an exec'd process) on the worker
// pool. Its text reaches `output` in order while it runs; the worker waits when the client
// reads slowly. When the awaiting coroutine ends early (the client went away, the agent stops),
// the method's stop token is triggered and its further output is dropped without waiting, so
// that the worker comes free as soon as the method notices.
template <class Executor, class Method>
boost::asio::awaitable<common::Result<nlohmann::json>> on_workers_with_streams(
    const Executor& workers, Output& output, Method method) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;

  // Shared with the worker, which may outlive this coroutine.
  struct Relay {
    explicit Relay(const asio::any_io_executor& executor) : lines(executor, 16) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>
        lines;
    std::stop_source stop;
  };
  auto relay = std::make_shared<Relay>(co_await asio::this_coro::executor);
  struct EndRelay {
    std::shared_ptr<Relay> relay;
    ~EndRelay() {
      relay->stop.request_stop();
      // A worker waiting to hand over text fails at once instead.
      relay->lines.close();
    }
  } end_relay{relay};

  auto run = [relay, method = std::move(method)]() mutable -> common::Result<nlohmann::json> {
    const StreamSink sink = [&relay](bool to_stderr, std::string text) {
      try {
        relay->lines
            .async_send(boost::system::error_code{}, to_stderr, std::move(text), asio::use_future)
            .get();
      } catch (const boost::system::system_error&) {
        // The client is gone and the channel closed: nobody reads this text any more.
      }
    };
    auto result = method(sink, relay->stop.get_token());
    try {
      relay->lines.async_send(asio::error::eof, false, std::string(), asio::use_future).get();
    } catch (const boost::system::system_error&) {
    }
    return result;
  };

  auto forward = [&output, &shared = *relay]() -> asio::awaitable<void> {
    bool writable = true;
    for (;;) {
      auto [error, to_stderr, text] =
          co_await shared.lines.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;  // the method's end, or cancelled
      // After a failed write the text is still taken, so that the method never waits on us.
      // (Not a conditional expression: g++ 12 miscompiles co_await in one.)
      if (writable && to_stderr) {
        writable = static_cast<bool>(co_await output.err(std::move(text)));
      } else if (writable) {
        writable = static_cast<bool>(co_await output.out(std::move(text)));
      }
    }
  };

  co_return co_await (common::on_workers(workers, std::move(run)) && forward());
}

// The same for a method that writes standard output only (an image pull).
template <class Executor, class Method>
boost::asio::awaitable<common::Result<nlohmann::json>> on_workers_with_output(
    const Executor& workers, Output& output, Method method) {
  auto streams = [method = std::move(method)](const StreamSink& sink,
                                              std::stop_token stop) mutable {
    const TextSink text = [&sink](std::string line) { sink(false, std::move(line)); };
    return method(text, std::move(stop));
  };
  co_return co_await on_workers_with_streams(workers, output, std::move(streams));
}

}  // namespace tarnel::agent
