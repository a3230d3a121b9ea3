// docker-compose, docker-py and dockerode, unmodified, against the agent's socket: each runs
// the steps its users rely on (scripts beside this file) with the suite's image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/integration/docker_clients/docker_client.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/registry_fixture.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Where the client scripts live, fixed at build time by TARNEL_DOCKER_SUITES_DIR.
const fs::path suites = TARNEL_DOCKER_SUITES_DIR;

// Builds on ContainerSuite, which supplies the agent's socket(), the suite's image() and
// eventually().
class DockerClients : public ContainerSuite {
 protected:
  // Runs a client program with the agent's socket in its environment; its output on success.
  static std::string client(std::vector<std::string> argv, std::vector<std::string> env = {},
                            std::string input = {}) {
    // DOCKER_HOST points the clients at the agent, while DOCKER_SOCKET and IMAGE pass the socket
    // and image to the scripts; extra env entries go before the program, so env applies them too.
    std::vector<std::string> command{"env", "DOCKER_HOST=unix://" + socket().string(),
                                     "DOCKER_SOCKET=" + socket().string(), "IMAGE=" + image()};
    command.insert(command.end(), env.begin(), env.end());
    command.insert(command.end(), argv.begin(), argv.end());
    // Each client gets up to three minutes, with `input` as its stdin.
    auto ran = run_command(command, std::chrono::minutes(3), std::move(input));
    // A client that could not run records a failure and returns "", so later expectations fail
    // rather than the test crashing.
    if (!ran) {
      ADD_FAILURE() << argv.front() << ": " << ran.error().message();
      return {};
    }
    // A nonzero exit is reported with both outputs but still returns stdout, so the test goes on.
    EXPECT_EQ(ran->status, 0) << argv.front() << " " << argv.back() << "\n"
                              << ran->stdout_text << ran->stderr_text;
    return ran->stdout_text;
  }

  TempDir files_;
  // Built from files_, which is declared before it and so already exists.
  DockerCli docker_{socket(), files_.path() / "docker-config"};
};

TEST_F(DockerClients, ComposeProjectUpPsLogsExecDown) {
  // The compose file reads WEB_PORT, which gives the 18080->80/tcp mapping checked below.
  const std::vector<std::string> env{"WEB_PORT=18080"};
  const auto compose = [&](std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), {"docker-compose", "--project-name", "tarnelshop", "--file",
                               (suites / "compose/docker-compose.yml").string()});
    return client(args, env, std::move(input));
  };
  compose({"up", "--detach"});
  EXPECT_TRUE(
      eventually([&] { return compose({"ps"}).find("Up (healthy)") != std::string::npos; }, 100))
      << compose({"ps"});
  const auto listed = compose({"ps"});
  EXPECT_THAT(listed, HasSubstr("tarnelshop_web_1"));
  EXPECT_THAT(listed, HasSubstr("tarnelshop_worker_1"));
  EXPECT_THAT(listed, HasSubstr("18080->80/tcp"));
  EXPECT_THAT(compose({"logs", "worker"}), HasSubstr("worker started"));
  EXPECT_EQ(compose({"exec", "-T", "worker", "sh", "-c", "echo from exec"}), "from exec\n");
  // The piped "piped\n" reaches the container's stdin through compose run.
  EXPECT_EQ(
      compose({"run", "--rm", "-T", "worker", "sh", "-c", "read line; echo ran $line"}, "piped\n"),
      "ran piped\n");

  // After down with volumes, the Docker CLI must find no container, volume or network left under
  // the project name.
  compose({"down", "--volumes"});
  EXPECT_EQ(docker_.ok({"ps", "--all", "--quiet", "--filter", "name=tarnelshop"}), "");
  EXPECT_EQ(docker_.ok({"volume", "ls", "--quiet", "--filter", "name=tarnelshop"}), "");
  EXPECT_EQ(docker_.ok({"network", "ls", "--quiet", "--filter", "name=tarnelshop"}), "");
}

// compose pulls what the agent does not have, which it learns from the "No such image" answer.
TEST_F(DockerClients, ComposeUpPullsAMissingImage) {
  // The registry runs in containerd's network namespace so the agent can pull from it.
  auto registry = RegistryFixture::start(containerd().netns());
  ASSERT_TRUE(registry) << registry.error().message();
  const auto layout = files_.path() / "pull-layout";
  ASSERT_TRUE(write_oci_layout(layout, busybox_image({"/bin/sh"})));
  ASSERT_TRUE((*registry)->push(layout, "latest", "tests/fetched:1"));
  const std::string reference = (*registry)->host() + "/tests/fetched:1";
  // The compose file takes the image to pull from PULLED_IMAGE; the agent does not yet have it.
  const std::vector<std::string> env{"PULLED_IMAGE=" + reference};
  const auto compose = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"docker-compose", "--project-name", "tarnelfetch", "--file",
                               (suites / "compose/pull.yml").string()});
    return client(args, env);
  };
  compose({"up", "--detach"});
  EXPECT_TRUE(eventually([&] {
    return compose({"logs", "fetched"}).find("fetched started") != std::string::npos;
  })) << compose({"logs", "fetched"});
  compose({"down"});
  // Removes the pulled image so later tests start without it.
  docker_.ok({"rmi", reference});
}

TEST_F(DockerClients, DockerPy) {
  const auto archive = files_.path() / "saved.tar";
  // A docker-archive named tests/py:1 for the script to load, passed through ARCHIVE and
  // ARCHIVE_NAME.
  ASSERT_TRUE(write_docker_archive(archive, busybox_image({"/bin/true"}), "tests/py:1"));
  // Debian's docker-py belongs to Debian's python, whichever python3 comes first on PATH.
  const auto output = client({"/usr/bin/python3", (suites / "docker_py_suite.py").string()},
                             {"ARCHIVE=" + archive.string(), "ARCHIVE_NAME=tests/py:1"});
  // The script prints "ok <step>" with a newline for each step that passed; a missing line names
  // the step that failed.
  for (const char* step :
       {"images.load", "volumes.create", "logs(stream=True)", "exec_run", "stats(stream=False)",
        "wait", "remove", "events(decode=True)", "images.build"}) {
    EXPECT_THAT(output, HasSubstr(std::string("ok ") + step + "\n"));
  }
  docker_.ok({"rmi", "tests/py:1"});
}

TEST_F(DockerClients, Dockerode) {
  // Stops the test early with a clear message if the node modules the script needs are not
  // present.
  ASSERT_TRUE(fs::exists(suites / "dockerode/node_modules/dockerode"))
      << "dockerode is not installed: run scripts/test-clients";
  const auto output = client({"node", (suites / "dockerode/suite.js").string()});
  for (const char* step :
       {"ping", "listContainers", "create start wait remove", "getEvents", "buildImage"}) {
    EXPECT_THAT(output, HasSubstr(std::string("ok ") + step + "\n"));
  }
}

}  // namespace
}  // namespace tarnel::test
