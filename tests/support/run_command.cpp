/*
 * Synchronous wrappers over common::run_program: run_command drives its coroutine to the end on a
 * private io_context, and run_checked turns a non-zero exit status into an error.
 */
#include "tests/support/run_command.hpp"

namespace tarnel::test {

common::Result<common::CompletedProcess> run_command(std::vector<std::string> argv,
                                                     std::chrono::milliseconds time_limit,
                                                     std::string input) {
  return run_to_end(common::run_program(std::move(argv), time_limit, std::move(input)));
}

common::Result<std::string> run_checked(std::vector<std::string> argv,
                                        std::chrono::milliseconds time_limit, std::string input) {
  // The program name is copied before argv is moved away; an empty argv leaves the name empty in
  // the message.
  const auto program = argv.empty() ? std::string() : argv[0];
  auto completed = run_command(std::move(argv), time_limit, std::move(input));
  if (!completed) return std::unexpected(completed.error());
  if (completed->status != 0) {
    return common::fail(program + " exited with status " + std::to_string(completed->status) +
                        ": " + completed->stderr_text);
  }
  return std::move(completed->stdout_text);
}

}  // namespace tarnel::test
