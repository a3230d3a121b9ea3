#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tarnel::cli {

// The status of a command that Ctrl+C abandoned.
inline constexpr int interrupted_status = 130;

// What to do when Ctrl+C cannot be listened for.
enum class ListenFailure { report, treat_as_interrupt };

// Runs `operation` until it ends or Ctrl+C abandons it (status 130, nothing printed).
// Listening starts before `operation` does, so that Ctrl+C at any point abandons it.
boost::asio::awaitable<common::Result<int>> interruptible(
    boost::asio::awaitable<common::Result<int>> operation, ListenFailure on_listen_failure);

}  // namespace tarnel::cli
