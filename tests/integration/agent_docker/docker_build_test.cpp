// docker build with the classic builder API against the agent: buildah builds from images in the
// agent's store, and the result runs at once.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/integration/agent_docker/docker_cli.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using DockerBuild = ContainerSuite;

// A build context made of these files.
void write_context(const fs::path& directory, const std::map<std::string, std::string>& files) {
  // Parent directories are made for each name, so nested entries such as "sub/f" can be written.
  // An existing file is truncated.
  for (const auto& [name, text] : files) {
    fs::create_directories((directory / name).parent_path());
    std::ofstream(directory / name) << text;
  }
}

// `docker build` through POST /build, as a CLI without Buildx does it.
DockerOutcome docker_build(std::vector<std::string> args,
                           std::chrono::seconds limit = std::chrono::seconds(240)) {
  // "build" goes first, since docker_command appends its args after "docker".
  args.insert(args.begin(), "build");
  auto argv = docker_command(std::move(args));
  // The argv already begins with docker_command's own env, so the result chains two env
  // invocations with the variable that selects the classic builder.
  argv.insert(argv.begin(), {"env", "DOCKER_BUILDKIT=0"});
  // The default limit of 240 seconds is longer than docker()'s 60, to leave room for buildah
  // steps.
  auto ran = run_command(std::move(argv), limit);
  // A command that could not run gives status -1 with the error in err, the same shape that
  // docker() returns.
  if (!ran) return DockerOutcome{-1, "", ran.error().message()};
  return DockerOutcome{ran->status, ran->stdout_text, ran->stderr_text};
}

// The build containers and processes buildah has in the agent's build store.
std::string leftover_build_containers() {
  // buildah is pointed at the agent's build store, with storage and run directories under the
  // suite root's "builds".
  const auto store = ContainerSuite::root() / "builds";
  auto listed = run_command({"buildah", "--root", (store / "storage").string(), "--runroot",
                             (store / "run").string(), "containers", "--quiet"});
  // On failure the error text is returned. It is never empty, so a comparison with "" fails rather
  // than passing silently.
  return listed ? listed->stdout_text : listed.error().message();
}

// The Dockerfile covers an ARG before the first FROM, two stages, COPY from the context and from a
// stage, and ENV, WORKDIR, USER, EXPOSE and CMD.
TEST_F(DockerBuild, BuildsAMultiStageDockerfileThatRunsAtOnce) {
  TempDir context;
  write_context(context.path(), {{"Dockerfile", R"(ARG BASE=)" + image() + R"(
FROM ${BASE} AS first
RUN echo built in the first stage > /made
FROM )" + image() + R"(
ARG GREETING=hello
ENV WHO=world
WORKDIR /app
COPY sub/f ./f
COPY --from=first /made ./made
RUN echo "$GREETING $WHO" > msg
USER 1000
EXPOSE 8080
CMD ["cat", "/app/msg", "/app/made", "/app/f"]
)"},
                                 {"sub/f", "from the context\n"}});
  // GREETING=hi replaces the default "hello". Two -t flags must both be tagged, in order.
  const auto built = docker_build(
      {"-t", "built:1", "-t", "built:2", "--build-arg", "GREETING=hi", context.path().string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // The build output echoes each step as written, with the variables unexpanded.
  EXPECT_THAT(built.out, HasSubstr("RUN echo \"$GREETING $WHO\" > msg"));
  EXPECT_THAT(built.out, HasSubstr("Successfully tagged built:1\nSuccessfully tagged built:2\n"));

  const auto ran = docker({"run", "--rm", "built:1"});
  // The lines come in CMD's order: msg ("hi world"), made from the first stage, then f from the
  // context.
  EXPECT_EQ(ran.out, "hi world\nbuilt in the first stage\nfrom the context\n") << ran.err;
  EXPECT_EQ(
      docker({"inspect", "--format",
              "{{.Config.User}} {{json .Config.ExposedPorts}} {{.Config.WorkingDir}}", "built:2"})
          .out,
      "1000 {\"8080/tcp\":{}} /app\n");

  // The second build takes every step from the cache, and -q prints only the id.
  const auto again =
      docker_build({"-q", "-t", "built:1", "--build-arg", "GREETING=hi", context.path().string()});
  // With -q, stdout is only the image id, which must equal the one that built:1 now names.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, docker({"image", "inspect", "--format", "{{.Id}}", "built:1"}).out);
  // No -t is given, so the cached build tags nothing.
  const auto cached = docker_build({"--build-arg", "GREETING=hi", context.path().string()});
  EXPECT_THAT(cached.out, HasSubstr("Using cache"));
  EXPECT_THAT(cached.out, Not(HasSubstr("Successfully tagged")));
  // Neither the builds nor the cache hits may leave buildah containers in the store.
  EXPECT_EQ(leftover_build_containers(), "");
}

TEST_F(DockerBuild, FailuresReachTheUser) {
  TempDir context;
  write_context(context.path(),
                {{"Dockerfile", "FROM " + image() + "\nRUN echo step output; exit 3\n"},
                 {"Escape.dockerfile", "FROM " + image() + "\nCOPY ../x /x\n"},
                 {"Missing.dockerfile", "FROM not-in-the-store:1\n"}});
  // The default Dockerfile's RUN exits with status 3. Its output must reach stdout and the status
  // must reach stderr.
  const auto failed = docker_build({"-t", "failed", context.path().string()});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.out, HasSubstr("step output\n"));
  EXPECT_THAT(failed.err, HasSubstr("exit status 3"));
  // A failed build must not leave the tag behind.
  EXPECT_NE(docker({"image", "inspect", "failed"}).status, 0);

  // COPY ../x names a path above the context, which must be refused.
  const auto escaped = docker_build(
      {"-f", (context.path() / "Escape.dockerfile").string(), context.path().string()});
  EXPECT_NE(escaped.status, 0);
  EXPECT_THAT(escaped.err, HasSubstr("escaping context"));

  // The base image is absent from the agent's store, and the build fails with Docker's message for
  // a missing image.
  const auto missing = docker_build(
      {"-f", (context.path() / "Missing.dockerfile").string(), context.path().string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.err, HasSubstr("No such image: not-in-the-store:1"));

  // The CLI moves a Dockerfile from outside into the context; a client that names one outside
  // is refused before anything is built.
  const auto outside = run_command(
      {"sh", "-c",
       "tar -C \"$1\" -cf - . | curl -s -w ' %{http_code}' --unix-socket \"$2\" -X POST "
       "-H 'Content-Type: application/x-tar' --data-binary @- "
       "'http://tarnel/v1.47/build?dockerfile=../Dockerfile'",
       "sh", context.path().string(), ContainerSuite::socket().string()});
  // curl's -w appends a space and the HTTP status after the body, hence the trailing " 400".
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->stdout_text,
            "{\"message\":\"Cannot locate specified Dockerfile: ../Dockerfile (it must be a file "
            "inside the build context)\"}\n 400");
  // None of the refused builds may leave buildah containers behind.
  EXPECT_EQ(leftover_build_containers(), "");
}

TEST_F(DockerBuild, AClientThatLeavesCancelsTheBuild) {
  TempDir context;
  write_context(context.path(), {{"Dockerfile", "FROM " + image() + "\nRUN sleep 4242\n"}});
  // The CLI is killed while the RUN step sleeps, so its connection closes mid-build.
  auto argv = docker_command({"build", "-t", "abandoned", context.path().string()});
  // timeout sends KILL after 30 seconds, while RUN sleep 4242 is still running, so the CLI's
  // connection closes mid-build. The env variables are chained ahead of docker_command's own.
  argv.insert(argv.begin(), {"timeout", "-s", "KILL", "30", "env", "DOCKER_BUILDKIT=0"});
  // The 60-second limit leaves room for timeout to fire first.
  const auto left = run_command(argv, std::chrono::seconds(60));
  ASSERT_TRUE(left);
  // The RUN step is reached before the kill.
  EXPECT_THAT(left->stdout_text, HasSubstr("RUN sleep 4242"));
  // pgrep exits with 1 when nothing matches. The build counts as cancelled only once the sleep is
  // gone and no build container remains.
  EXPECT_TRUE(eventually([] {
    auto sleeping = run_command({"pgrep", "-f", "sleep 4242"});
    return sleeping && sleeping->status == 1 && leftover_build_containers().empty();
  }));
  // The cancelled build must not produce the tagged image.
  EXPECT_NE(docker({"image", "inspect", "abandoned"}).status, 0);
}

}  // namespace
}  // namespace tarnel::test
