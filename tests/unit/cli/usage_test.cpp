/*
 * Runs the built tarnel with help, version and malformed command lines, and checks which stream
 * gets the text and which exit status comes back. Help or version that the user asks for goes to
 * standard output with status 0. A bare command level or a parser refusal writes usage to standard
 * error with status 2. The value checks for container create and run, exec and image build are
 * driven through the command line, so each refusal message is checked as the user sees it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Explicit requests for version or help count as successes, so both must exit 0 and print on
// standard output.
TEST(Usage, HelpAndVersionGoToStandardOutput) {
  const auto version = run_tarnel({"-V"});
  EXPECT_EQ(version.stdout_text, "tarnel 0.1.0\n");
  EXPECT_EQ(version.status, 0);

  const auto help = run_tarnel({"--help"});
  EXPECT_THAT(help.stdout_text,
              StartsWith("Manage native Tarnel containers inside the Tarnel VM\n"));
  EXPECT_THAT(
      help.stdout_text,
      HasSubstr(
          "Configure Tarnel\u2019s isolated Buildx remote builder (requires Docker + Buildx)"));
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_EQ(help.status, 0);

  // The two spellings, --help after the subcommand and the help command before it, must print the
  // same subcommand usage.
  for (const auto& args : {std::vector<std::string>{"container", "run", "--help"},
                           std::vector<std::string>{"help", "container", "run"}}) {
    const auto run_help = run_tarnel(args);
    EXPECT_THAT(run_help.stdout_text,
                HasSubstr("Usage: tarnel container run [OPTIONS] IMAGE [COMMAND...]"));
    EXPECT_THAT(run_help.stdout_text, HasSubstr("--restart RESTART=no"));
    EXPECT_THAT(run_help.stdout_text,
                HasSubstr("Loopback TCP mapping: [127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]"));
    EXPECT_EQ(run_help.status, 0);
  }

  // The container level's help lists each subcommand together with its aliases, for example list
  // with ls and ps.
  const auto list_help = run_tarnel({"container", "--help"});
  EXPECT_THAT(list_help.stdout_text, HasSubstr("list, ls, ps"));
  EXPECT_THAT(list_help.stdout_text, HasSubstr("remove, rm"));
}

// A level given without a subcommand prints that level's help as an error: nothing goes to
// standard output, the help goes to standard error, and the status is 2.
TEST(Usage, ALevelWithoutArgumentsShowsItsHelpAsAnError) {
  const auto bare = run_tarnel({});
  EXPECT_EQ(bare.stdout_text, "");
  EXPECT_THAT(bare.stderr_text,
              StartsWith("Manage native Tarnel containers inside the Tarnel VM\n"));
  EXPECT_EQ(bare.status, 2);

  // A leading --json does not change this, and the help shown belongs to the image level, not to
  // the top level.
  const auto image = run_tarnel({"--json", "image"});
  EXPECT_EQ(image.stdout_text, "");
  EXPECT_THAT(image.stderr_text, StartsWith("Pull and manage container images\n"));
  EXPECT_THAT(image.stderr_text, HasSubstr("Usage: tarnel image"));
  EXPECT_EQ(image.status, 2);

  // An option alone after container still counts as a missing subcommand, and the message lists
  // the subcommands that are available.
  const auto missing = run_tarnel({"container", "--json"});
  EXPECT_THAT(missing.stderr_text, HasSubstr("'tarnel container' requires a subcommand; available: "
                                             "create, run, list, inspect, rename,"));
  EXPECT_EQ(missing.status, 2);
}

TEST(Usage, ParserErrorsEndWithStatusTwo) {
  // Each case is a different kind of refusal: conflicting flags, missing operands, an unknown
  // subcommand or option, and numbers that are out of range or not decimal. Examples are a stop
  // timeout of -1 or of 4294967296 (one past the largest 32-bit unsigned value), a --tail of 0x10,
  // and memory of 0, -1 or 1.5.
  const std::vector<std::string> cases[] = {
      {"container", "list", "--running", "-a"},
      {"container", "exec", "web"},
      {"image", "build", "."},
      {"container", "run"},
      {"container", "frobnicate"},
      {"volume", "ls", "--bogus"},
      {"container", "stop", "-t", "-1", "web"},
      {"container", "stop", "-t", "4294967296", "web"},
      {"container", "logs", "--tail", "0x10", "web"},
      {"container", "run", "--memory-mib", "0", "alpine"},
      {"container", "run", "--memory-mib", "-1", "alpine"},
      {"container", "run", "--memory-mib", "1.5", "alpine"},
      {"share", "configure"},
      {"help", "nothing"},
      {"volume", "create", "\xff"},
  };
  for (const auto& args : cases) {
    const auto run = run_tarnel(args);
    // The argument list and standard error are streamed into the failure message, so a failure
    // shows which case broke.
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.stderr_text;
    EXPECT_THAT(run.stderr_text, HasSubstr("Usage: tarnel")) << ::testing::PrintToString(args);
    EXPECT_EQ(run.stdout_text, "");
  }
}

// Each checked option shows its check's message when it refuses a value.
TEST(Usage, ValueChecksShowTheirMessage) {
  // Each pair holds the option words and a message that must appear in standard error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-p", "0.0.0.0:8080:80"}, "published ports must bind to 127.0.0.1"},
      {{"--publish", "8080:80/udp"}, "only TCP port publishing is supported"},
      {{"-p", "8080"}, "publish must be [127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]"},
      {{"-p", "70000:80"}, "ports must be integers between 1 and 65535"},
      {{"-v", "./src:/src"}, "volume source must be a named volume, not a host path"},
      {{"--volume", "data:/a/../b"},
       "volume target must be an absolute container path without '..'"},
      {{"-v", "data:/x:rx"}, "volume must be NAME:/CONTAINER/PATH[:ro|rw]"},
      {{"-e", "KEY"}, "environment must be KEY=VALUE"},
      {{"--env", "=x"}, "environment key must be nonempty and contain no NUL bytes"},
      {{"--restart", "on-failure:"},
       "restart must be no, always, unless-stopped, or on-failure[:MAX_RETRIES]"},
      {{"--cpus", "two"}, "CPUs must be a positive number"},
      {{"--cpus", "inf"}, "CPUs must be a finite positive number"},
      {{"--cpus=-1"}, "CPUs must be a finite positive number"},
  };
  for (const auto& [option, message] : cases) {
    // create and run take the same options, so both are checked; "alpine" supplies the image
    // operand so that only the option is at fault.
    for (const auto* command : {"create", "run"}) {
      std::vector<std::string> args{"container", command};
      args.insert(args.end(), option.begin(), option.end());
      args.push_back("alpine");
      const auto run = run_tarnel(args);
      EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
      EXPECT_THAT(run.stderr_text, HasSubstr(message)) << ::testing::PrintToString(args);
    }
  }
  // The -e option of exec and the --build-arg option of image build go through the same
  // environment checks as create and run.
  const auto exec_env = run_tarnel({"container", "exec", "-e", "NOEQUALS", "web", "true"});
  EXPECT_EQ(exec_env.status, 2);
  EXPECT_THAT(exec_env.stderr_text, HasSubstr("environment must be KEY=VALUE"));
  const auto build_arg = run_tarnel({"image", "build", "-t", "app", "--build-arg", "=x", "."});
  EXPECT_EQ(build_arg.status, 2);
  EXPECT_THAT(build_arg.stderr_text,
              HasSubstr("environment key must be nonempty and contain no NUL bytes"));
}

}  // namespace
}  // namespace tarnel::test
