/*
 * Drives the asynchronous run_program on a private io_context and blocks until the program
 * finishes.
 */
#include "daemon/provision/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace tarnel::daemon {

common::Result<common::CompletedProcess> run_blocking(std::vector<std::string> argv,
                                                      std::chrono::milliseconds time_limit) {
  boost::asio::io_context io;
  std::optional<common::Result<common::CompletedProcess>> outcome;
  boost::asio::co_spawn(
      io, common::run_program(std::move(argv), time_limit),
      [&](std::exception_ptr thrown, common::Result<common::CompletedProcess> result) {
        // An exception from the coroutine is rethrown inside the handler and escapes io.run() to
        // the caller. When io.run() returns normally, the handler has already set `outcome`.
        if (thrown) std::rethrow_exception(thrown);
        outcome = std::move(result);
      });
  io.run();
  return std::move(*outcome);
}

}  // namespace tarnel::daemon
