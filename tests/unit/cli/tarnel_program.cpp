/*
 * Launches the built tarnel binary as a child process for tests and returns its exit status and
 * output. run_tarnel puts the binary path in front of the arguments, and run_tarnel_with_env puts
 * /usr/bin/env in front so that env's own arguments act first; both finish in run_to_end.
 * ScriptedDaemonTest::exchange starts a ScriptedServer on the root's socket, runs tarnel with
 * --vm-root, and then reads back what the server received.
 */
#include "tests/unit/cli/tarnel_program.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"
#include "tests/support/scripted_server.hpp"

namespace tarnel::test {

namespace {

// A launch that cannot run at all is recorded as a non-fatal test failure and returned with status
// -1, so the caller's status checks fail instead of the test stopping; each run is allowed 30
// seconds.
common::CompletedProcess run_to_end(std::vector<std::string> argv, std::string input = {}) {
  auto completed = run_command(std::move(argv), std::chrono::seconds(30), std::move(input));
  if (completed) return std::move(*completed);
  ADD_FAILURE() << "running tarnel: " << completed.error().message();
  common::CompletedProcess not_run;
  not_run.status = -1;
  return not_run;
}

}  // namespace

common::CompletedProcess run_tarnel(const std::vector<std::string>& args, std::string input) {
  std::vector<std::string> argv{TARNEL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(std::move(argv), std::move(input));
}

common::CompletedProcess run_tarnel_with_env(const std::vector<std::string>& env_args,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env_args.begin(), env_args.end());
  argv.push_back(TARNEL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(std::move(argv));
}

std::vector<std::string> ScriptedDaemonTest::with_root(std::vector<std::string> args) const {
  // The flag goes before the command words, so {"volume", "ls"} becomes {"--vm-root", <root>,
  // "volume", "ls"}.
  args.insert(args.begin(), {"--vm-root", root_.path().string()});
  return args;
}

ScriptedDaemonTest::Exchange ScriptedDaemonTest::exchange(const std::vector<std::string>& args,
                                                          const std::string& reply) {
  // The server must be listening before tarnel starts, and it stays alive until the method returns
  // so that requests() can be read after the run.
  ScriptedServer daemon(socket_path(), reply);
  Exchange exchange;
  exchange.run = run_tarnel(with_root(args));
  const auto requests = daemon.requests();
  // Each run is expected to send at most one request line; a run that never reaches the daemon
  // leaves request empty.
  EXPECT_LE(requests.size(), 1u);
  if (!requests.empty()) exchange.request = requests.front();
  return exchange;
}

}  // namespace tarnel::test
