#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnel::agent {

// Runs a blocking call (a containerd request, a slow file operation) on the worker pool and
// resumes the awaiting coroutine on its own executor with the call's value, so that the I/O
// threads never block.
template <class Executor, class Function>
auto on_workers(const Executor& workers, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
  using Value = std::invoke_result_t<Function&>;
  // co_spawn hands results through a default-constructed value; optional gives every Value one.
  auto value = co_await boost::asio::co_spawn(
      workers,
      [&function]() -> boost::asio::awaitable<std::optional<Value>> {
        co_return std::optional<Value>(function());
      },
      boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace tarnel::agent
