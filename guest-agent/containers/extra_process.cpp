#include "guest-agent/containers/extra_process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/deadline.hpp"
#include "guest-agent/containers/sessions/process_relay.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::fail;
using common::Result;

namespace {

asio::awaitable<Result<std::int64_t>> run_to_end(ExecSession& session, std::string input,
                                                 OutputTap& output) {
  if (auto started = co_await session.start(); !started) co_return std::unexpected(started.error());
  // Fed beside the output: a process that writes before it reads would otherwise never read.
  auto feed = [&session, input = std::move(input)]() -> asio::awaitable<void> {
    if (input.empty()) co_return;
    // A process that ends without reading its input refuses the rest; its status still counts.
    if (co_await session.write_stdin(input)) (void)co_await session.close_stdin();
  };
  auto status = co_await (sessions::relay_process(output, session) && feed());
  if (!status) co_return std::unexpected(status.error());
  co_return static_cast<std::int64_t>(*status);
}

}  // namespace

asio::awaitable<Result<std::int64_t>> run_extra_process(
    ExecSession& session, std::string input, OutputTap& output,
    std::optional<std::chrono::milliseconds> time_limit) {
  if (!time_limit) co_return co_await run_to_end(session, std::move(input), output);
  auto finished =
      co_await common::with_deadline(run_to_end(session, std::move(input), output), *time_limit);
  if (!finished) co_return fail("process did not finish within its time limit");
  co_return std::move(*finished);
}

}  // namespace tarnel::agent
