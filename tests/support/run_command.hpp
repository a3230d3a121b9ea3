#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tarnel::test {

// Runs a coroutine to its end on an io_context of its own, from synchronous test code.
template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::optional<T> value;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(work)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  context.run();
  return std::move(*value);
}

// Runs a program to completion from synchronous test code.
common::Result<common::CompletedProcess> run_command(
    std::vector<std::string> argv, std::chrono::milliseconds time_limit = std::chrono::seconds(60),
    std::string input = {});

// As run_command, but a non-zero exit status is an error carrying the program's stderr.
// Returns the program's stdout.
common::Result<std::string> run_checked(
    std::vector<std::string> argv, std::chrono::milliseconds time_limit = std::chrono::seconds(60),
    std::string input = {});

}  // namespace tarnel::test
