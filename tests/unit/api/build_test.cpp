/*
 * Tests the helpers that connect docker buildx to this VM. They check `buildx inspect` output
 * against the VM's remote builder, turn BuildOptions into a buildx argument list, render an
 * environment as shell text, and derive the builder environment and endpoint from the VM root.
 * Every validation failure shares one message that tells the user how to remove and recreate the
 * builder, while each argument failure has its own message. The shell test runs /bin/sh over the
 * rendered text, so a real shell judges the quoting.
 */
#include "api/build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarnel::api {
namespace {

// Every refused inspect output yields exactly this text, whatever the reason.
const std::string mismatch =
    "Tarnel builder configuration does not match this VM. Remove only this builder with "
    "BUILDX_CONFIG=<VM root>/buildx docker buildx rm tarnel, then run tarnel builder-setup again";

TEST(Builder, InspectOutputMustShowThisVmsRemoteBuilder) {
  const std::string endpoint = "unix:///r/buildkit.sock";
  // A complete listing must show the remote driver, a node endpoint equal to the one passed in,
  // and default-load="true" among the driver options.
  const std::string good =
      "Name:          tarnel\nDriver:        remote\nLast Activity: 2026-01-01\n\nNodes:\n"
      "Name:          tarnel0\nEndpoint:      unix:///r/buildkit.sock\n"
      "Driver Options: default-load=\"true\"\nStatus:        running\n";
  struct Case {
    std::string output;
    bool valid;
  };
  // CRLF line ends and extra driver options are accepted. These are refused: another driver, a
  // repeated Driver or Endpoint line, a different endpoint, an unquoted default-load, missing
  // Driver Options, and empty output.
  const std::vector<Case> cases = {
      {good, true},
      {"Driver: remote\r\nEndpoint: unix:///r/buildkit.sock\r\nDriver Options: "
       "a=\"b\" default-load=\"true\"\r\n",
       true},
      {"Driver: docker-container\nEndpoint: unix:///r/buildkit.sock\n"
       "Driver Options: default-load=\"true\"\n",
       false},
      {good + "Driver: remote\n", false},  // two drivers
      {"Driver: remote\nEndpoint: unix:///other/buildkit.sock\n"
       "Driver Options: default-load=\"true\"\n",
       false},
      {"Driver: remote\nEndpoint: unix:///r/buildkit.sock\nEndpoint: unix:///r/buildkit.sock\n"
       "Driver Options: default-load=\"true\"\n",
       false},  // two endpoints
      {"Driver: remote\nEndpoint: unix:///r/buildkit.sock\nDriver Options: default-load=true\n",
       false},
      {"Driver: remote\nEndpoint: unix:///r/buildkit.sock\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto checked = validate_builder(c.output, endpoint);
    EXPECT_EQ(checked.has_value(), c.valid) << c.output;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), mismatch);
    }
  }
}

// Sets only the context and tags. Every other option keeps its default.
BuildOptions build_of(std::string context, std::vector<std::string> tags) {
  BuildOptions options;
  options.context = std::move(context);
  options.tags = std::move(tags);
  return options;
}

// A fixed prefix selects the tarnel builder, linux/arm64, plain progress and --load. Tags, build
// args, file, target and no-cache follow in that order, and the context comes last after --, so it
// cannot be read as an option. B=x=y shows that a value may itself contain =.
TEST(Builder, BuildArgumentsMapEveryOption) {
  auto options = build_of("/src/app", {"app", "app:1"});
  options.build_args = {"A=1", "B=x=y"};
  options.dockerfile = "/src/app/Dockerfile.dev";
  options.target = "final";
  options.no_cache = true;
  const std::vector<std::string> expected = {"buildx",
                                             "build",
                                             "--builder",
                                             "tarnel",
                                             "--platform",
                                             "linux/arm64",
                                             "--progress",
                                             "plain",
                                             "--load",
                                             "--tag",
                                             "app",
                                             "--tag",
                                             "app:1",
                                             "--build-arg",
                                             "A=1",
                                             "--build-arg",
                                             "B=x=y",
                                             "--file",
                                             "/src/app/Dockerfile.dev",
                                             "--target",
                                             "final",
                                             "--no-cache",
                                             "--",
                                             "/src/app"};
  EXPECT_EQ(options.arguments().value(), expected);

  // With only the required options set, the tags follow --load directly.
  EXPECT_EQ(build_of("/src", {"app"}).arguments().value(),
            (std::vector<std::string>{"buildx", "build", "--builder", "tarnel", "--platform",
                                      "linux/arm64", "--progress", "plain", "--load", "--tag",
                                      "app", "--", "/src"}));
}

// The context must be a non-empty local path, so a URL or - is refused. Tags must be non-empty,
// must not start with -, and must contain no space, Unicode spaces included. A build arg needs a
// non-empty key before =.
TEST(Builder, BuildArgumentsRefuseWhatIsNotALocalBuild) {
  const std::string context = "Build context must be a local directory";
  const std::string tag = "At least one valid image tag is required";
  const std::string build_arg = "Build argument must be KEY=VALUE";
  auto with_build_arg = [](std::string argument) {
    auto options = build_of("/src", {"app"});
    options.build_args = {std::move(argument)};
    return options;
  };
  auto with_target = build_of("/src", {"app"});
  // The explicit length keeps the NUL inside the string, because constructing from the literal
  // alone would stop at it.
  with_target.target = std::string("a\0b", 3);
  const std::vector<std::pair<BuildOptions, std::string>> cases = {
      {build_of("", {"app"}), context},
      {build_of("https://example.org/repo.git", {"app"}), context},
      {build_of("-", {"app"}), context},
      {build_of("/src", {}), tag},
      {build_of("/src", {"app", ""}), tag},
      {build_of("/src", {"-app"}), tag},
      {build_of("/src", {"my app"}), tag},
      {build_of("/src", {"app\u00A0x"}), tag},  // no-break space
      {build_of("/src", {"app\u3000"}), tag},   // ideographic space
      {with_build_arg("A"), build_arg},
      {with_build_arg("=x"), build_arg},
      {with_target, "Build options contain a NUL byte"},
  };
  for (const auto& [options, message] : cases) {
    const auto arguments = options.arguments();
    ASSERT_FALSE(arguments) << options.context << " " << message;
    EXPECT_EQ(arguments.error().message(), message);
  }
}

// The shell, not our reading of its rules, decides whether the quoting holds.
TEST(Builder, ShellEnvironmentEvaluatesToTheSameValues) {
  // The values hold a single quote, spaces, $, backticks, double quotes and backslashes, covering
  // each shell-special character.
  const Environment environment = {
      {"BUILDX_CONFIG", "/tmp/it's/vms/buildx"},
      {"DOCKER_HOST", "unix:///a b/$HOME/`x`/\"q\"/\\/docker.sock"},
  };
  const std::string text = shell_environment(environment);
  // The first line clears the variables that could otherwise point docker or buildx at another
  // daemon or builder.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "unset DOCKER_CONTEXT BUILDKIT_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH\n");
  // Each value is single-quoted, and an embedded quote is written as close quote, escaped quote,
  // reopen.
  EXPECT_NE(text.find("export BUILDX_CONFIG='/tmp/it'\\''s/vms/buildx'\n"), std::string::npos);

  common::SpawnOptions shell;
  shell.argv = {"/bin/sh", "-c",
                text +
                    "printf '%s\\n' \"$BUILDX_CONFIG\" \"$DOCKER_HOST\" "
                    "\"${DOCKER_CONTEXT-unset}\""};
  // DOCKER_CONTEXT is set in the child's environment. ${DOCKER_CONTEXT-unset} prints "unset" only
  // when the variable is absent, which proves the unset line removed it.
  shell.env = {"DOCKER_CONTEXT=elsewhere"};
  const auto shown = common::run_program_blocking(shell, std::chrono::seconds(10));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->stdout_text,
            "/tmp/it's/vms/buildx\nunix:///a b/$HOME/`x`/\"q\"/\\/docker.sock\n"
            "unset\n");
}

TEST(Builder, EnvironmentPointsAtTheVmRoot) {
  EXPECT_EQ(builder_environment("/r"), (Environment{{"BUILDX_BUILDER", "tarnel"},
                                                    {"BUILDX_CONFIG", "/r/buildx"},
                                                    {"DOCKER_BUILDKIT", "1"},
                                                    {"DOCKER_HOST", "unix:///r/docker.sock"}}));
  EXPECT_EQ(builder_endpoint("/r"), "unix:///r/buildkit.sock");
}

}  // namespace
}  // namespace tarnel::api
