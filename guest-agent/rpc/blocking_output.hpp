#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "guest-agent/blocking.hpp"
#include "guest-agent/rpc/output.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// Receives a blocking method's standard output on the worker thread that runs it.
using TextSink = std::function<void(std::string text)>;

// Runs a blocking method that writes standard output as it goes (an image pull) on the worker
// pool. Its text reaches `output` in order while it runs; the worker waits when the client
// reads slowly. When the awaiting coroutine is cancelled (the client went away), the method's
// stop token is triggered and its further output is dropped.
template <class Executor, class Method>
boost::asio::awaitable<common::Result<nlohmann::json>> on_workers_with_output(
    const Executor& workers, Output& output, Method method) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Lines =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  Lines lines(co_await asio::this_coro::executor, 16);
  std::stop_source stop;

  auto run = [&]() -> common::Result<nlohmann::json> {
    const TextSink sink = [&lines](std::string text) {
      try {
        lines.async_send(boost::system::error_code{}, std::move(text), asio::use_future).get();
      } catch (const boost::system::system_error&) {
        // The client is gone and the channel closed: nobody reads this text any more.
      }
    };
    auto result = method(sink, stop.get_token());
    try {
      lines.async_send(asio::error::eof, std::string(), asio::use_future).get();
    } catch (const boost::system::system_error&) {
    }
    return result;
  };

  auto relay = [&]() -> asio::awaitable<void> {
    bool writable = true;
    for (;;) {
      auto [error, text] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::eof) co_return;
      if (error) break;  // cancelled
      // After a failed write the text is still taken, so that the method never waits on us.
      if (writable) writable = static_cast<bool>(co_await output.out(std::move(text)));
    }
    stop.request_stop();
    lines.close();
  };

  co_return co_await (on_workers(workers, run) && relay());
}

}  // namespace tarnel::agent
