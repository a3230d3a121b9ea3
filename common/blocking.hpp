#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnel::common {

namespace detail {

template <class Value>
struct WorkerOutcome {
  std::optional<Value> value;
  std::exception_ptr failure;
};

}  // namespace detail

// Runs a blocking call (a containerd request, a file written with fsync) on the worker pool and
// resumes the awaiting coroutine on its own executor with the call's value, so that the I/O
// threads never block. A blocking call cannot be interrupted: when the awaiting coroutine is
// cancelled it resumes at once with the cancellation, and the call runs to its end on the pool
// with its value dropped. So `function` must own everything it touches (capture by value, or
// refer only to what outlives the pool). Pass it as a named object, not a temporary: g++ 12
// destroys a temporary of a co_await expression twice when the co_await throws, as a cancelled
// one does.
template <class Executor, class Function>
auto on_workers(const Executor& workers, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Function&>;
  using Outcome = detail::WorkerOutcome<Value>;
  // Room for the outcome, so that a worker whose caller has left never waits to hand it over.
  auto outcome = std::make_shared<
      asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>>(
      co_await asio::this_coro::executor, 1);
  asio::post(workers, [outcome, function = std::move(function)]() mutable {
    Outcome result;
    try {
      result.value.emplace(function());
    } catch (...) {
      result.failure = std::current_exception();
    }
    outcome->try_send(boost::system::error_code{}, std::move(result));
  });
  Outcome result = co_await outcome->async_receive(asio::use_awaitable);
  if (result.failure) std::rethrow_exception(result.failure);
  co_return std::move(*result.value);
}

}  // namespace tarnel::common
