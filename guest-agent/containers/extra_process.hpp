#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "guest-agent/containers/exec_session.hpp"
#include "guest-agent/containers/logs/output_tap.hpp"

namespace tarnel::agent {

// Runs one more process in a running container (a command through the agent's own API, a
// health probe) to its end: `input` fed to it and then closed, its output handed to `output` as
// it comes. Returns its exit status. Past `time_limit` the result is an error, and the session,
// made to kill its process when dropped, ends it; so does a caller that is cancelled.
boost::asio::awaitable<common::Result<std::int64_t>> run_extra_process(
    ExecSession& session, std::string input, OutputTap& output,
    std::optional<std::chrono::milliseconds> time_limit);

// Output that nobody reads (a health probe's).
class DiscardedOutput final : public OutputTap {
 public:
  boost::asio::awaitable<void> publish(StdStream, std::string_view) override { co_return; }
};

}  // namespace tarnel::agent
