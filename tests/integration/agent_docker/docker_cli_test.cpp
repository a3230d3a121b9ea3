#include "tests/integration/agent_docker/docker_cli.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace tarnel::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using DockerCli = ContainerSuite;

std::string unix_now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Runs `args` and expects success; its standard output.
std::string ok(std::vector<std::string> args) {
  const DockerOutcome outcome = docker(args);
  EXPECT_EQ(outcome.status, 0) << args.front() << ": " << outcome.err;
  return outcome.out;
}

TEST_F(DockerCli, VersionAndInfoNameTheGuestsArchitecture) {
#if defined(__x86_64__)
  const std::string arch = "amd64";
#else
  const std::string arch = "arm64";
#endif
  EXPECT_EQ(ok({"version", "--format", "{{.Server.Arch}} {{.Server.APIVersion}}"}),
            arch + " 1.47\n");
  EXPECT_EQ(ok({"info", "--format", "{{.Architecture}} {{.OSType}} {{.Name}}"}),
            arch + " linux tarnel\n");
}

// One container through the commands a user runs on it, from run to rm.
TEST_F(DockerCli, RunInspectExecAndChangeAContainer) {
  const std::string since = unix_now();
  const std::string id =
      ok({"run", "-d", "-p", "8080:80", "--name", "web", "--memory", "64m", "--health-cmd", "true",
          "--health-interval", "1s", image(), "sh", "-c", "echo hello; echo oops >&2; sleep 1000"});
  ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]+\n"));

  EXPECT_EQ(ok({"ps", "--format", "{{.Names}} {{.Ports}} {{.State}}"}),
            "web 127.0.0.1:8080->80/tcp running\n");
  EXPECT_EQ(ok({"inspect", "--format", "{{json .HostConfig.PortBindings}} {{.HostConfig.Memory}}",
                "web"}),
            "{\"80/tcp\":[{\"HostIp\":\"0.0.0.0\",\"HostPort\":\"8080\"}]} 67108864\n");
  EXPECT_TRUE(eventually([] {
    return docker({"inspect", "--format", "{{.State.Health.Status}}", "web"}).out == "healthy\n";
  }));
  const DockerOutcome logs = docker({"logs", "web"});
  EXPECT_EQ(logs.out, "hello\n");
  EXPECT_EQ(logs.err, "oops\n");
  EXPECT_EQ(ok({"stats", "--no-stream", "--format", "{{.Name}}", "web"}), "web\n");

  // Exec, with and without a terminal, and its exit status.
  EXPECT_EQ(ok({"exec", "web", "echo", "inside"}), "inside\n");
  EXPECT_EQ(ok({"exec", "-t", "web", "echo", "inside"}), "inside\r\n");
  EXPECT_EQ(docker({"exec", "web", "sh", "-c", "exit 3"}).status, 3);

  ok({"pause", "web"});
  EXPECT_EQ(ok({"ps", "--filter", "status=paused", "--format", "{{.Names}}"}), "web\n");
  ok({"unpause", "web"});
  ok({"rename", "web", "site"});
  ok({"restart", "-t", "1", "site"});
  EXPECT_EQ(ok({"ps", "--filter", "name=site", "--format", "{{.State}}"}), "running\n");
  ok({"stop", "-t", "1", "site"});
  ok({"start", "site"});
  ok({"kill", "-s", "KILL", "site"});
  EXPECT_EQ(ok({"wait", "site"}), "137\n");
  EXPECT_EQ(ok({"ps", "-a", "--filter", "name=site", "--format", "{{.State}}"}), "exited\n");
  ok({"rm", "-f", "site"});
  EXPECT_EQ(ok({"ps", "-a", "--format", "{{.Names}}"}), "");

  // The window's end is in whole seconds: one more takes in the last events.
  const std::string until = std::to_string(std::stoll(unix_now()) + 1);
  const std::string events = ok({"events", "--since", since, "--until", until, "--filter",
                                 "container=" + id.substr(0, 12), "--format", "{{.Action}}"});
  // Each action is announced once for each time it happened: whether a route or the runtime
  // asked for it, one of them tells.
  std::map<std::string, int> counted;
  std::istringstream lines(events);
  for (std::string action; std::getline(lines, action);) {
    if (!action.starts_with("health_status")) ++counted[action];
  }
  const std::map<std::string, int> expected{
      {"create", 1},  {"start", 3}, {"pause", 1}, {"unpause", 1}, {"rename", 1},
      {"restart", 1}, {"kill", 1},  {"die", 3},   {"stop", 1},    {"destroy", 1}};
  EXPECT_EQ(counted, expected) << events;
}

TEST_F(DockerCli, LogsFollowAndAttachEndWithTheContainer) {
  ok({"run", "-d", "--name", "talker", image(), "sh", "-c", "echo one; sleep 2; echo two"});
  EXPECT_EQ(ok({"logs", "-f", "talker"}), "one\ntwo\n");
  // -1 is every record, as clients that always pass a tail ask for them.
  EXPECT_EQ(ok({"logs", "--tail", "-1", "talker"}), "one\ntwo\n");
  EXPECT_EQ(ok({"logs", "--tail", "1", "talker"}), "two\n");
  ok({"run", "-d", "--name", "late", image(), "sh", "-c", "sleep 2; echo attached"});
  EXPECT_EQ(ok({"attach", "--no-stdin", "late"}), "attached\n");
  ok({"rm", "-f", "talker", "late"});
}

// Docker's answers: paused containers listed among the running ones, the status as Docker
// writes it, -n/-l as the newest containers in any state, and an empty entrypoint as none.
TEST_F(DockerCli, AnswersAsDockerDoes) {
  ok({"run", "-d", "--name", "older", image(), "sleep", "1000"});
  ok({"create", "--name", "newest", image(), "true"});
  ok({"pause", "older"});
  const std::string listed = ok({"ps", "--format", "{{.Names}} {{.Status}}"});
  EXPECT_THAT(listed, StartsWith("older Up "));
  EXPECT_THAT(listed, EndsWith(" (Paused)\n"));
  EXPECT_EQ(ok({"ps", "-l", "--format", "{{.Names}} {{.Status}}"}), "newest Created\n");
  EXPECT_EQ(ok({"ps", "-n", "2", "--format", "{{.Names}}"}), "newest\nolder\n");
  ok({"rm", "-f", "older", "newest"});
  // An empty entrypoint clears the image's, and the command runs as it is given.
  EXPECT_EQ(ok({"run", "--rm", "--entrypoint", "", image(), "echo", "plain"}), "plain\n");
}

// A running container's process is reported by its PID; a stopped one has none.
TEST_F(DockerCli, InspectReportsTheRunningProcess) {
  ok({"run", "-d", "--name", "counted", image(), "sleep", "1000"});
  const std::string pid = ok({"inspect", "--format", "{{.State.Pid}}", "counted"});
  ASSERT_THAT(pid, ::testing::MatchesRegex("[1-9][0-9]*\n"));
  std::ifstream command_line("/proc/" + pid.substr(0, pid.size() - 1) + "/cmdline");
  std::string program;
  std::getline(command_line, program, '\0');
  EXPECT_EQ(program, "sleep");
  ok({"stop", "-t", "0", "counted"});
  EXPECT_EQ(ok({"inspect", "--format", "{{.State.Pid}}", "counted"}), "0\n");
  // What the process runs in is checked before it is made: a relative directory would be
  // taken from wherever the runtime starts it.
  ok({"start", "counted"});
  const DockerOutcome relative = docker({"exec", "-w", "../../etc", "counted", "pwd"});
  EXPECT_NE(relative.status, 0);
  EXPECT_THAT(relative.err, HasSubstr("invalid working directory: it must be an absolute path"));
  ok({"rm", "-f", "counted"});
}

// The cgroup namespace is what the client names: its own (private), or the guest's (host, as
// without a name).
TEST_F(DockerCli, CgroupNamespaceModesAreHonoured) {
  const std::string own =
      ok({"run", "--rm", "--cgroupns", "private", image(), "cat", "/proc/self/cgroup"});
  EXPECT_THAT(own, ::testing::Not(HasSubstr("/tarnel/")));
  const std::string guests =
      ok({"run", "--rm", "--cgroupns", "host", image(), "cat", "/proc/self/cgroup"});
  EXPECT_THAT(guests, HasSubstr("/tarnel/"));
}

// Containers run under the default system call filter: no new user namespace, in which the
// process would hold every capability and could mount. seccomp=unconfined is the way out, and
// the daemon says that it filters.
TEST_F(DockerCli, ContainersRunUnderTheDefaultSeccompFilter) {
  EXPECT_THAT(ok({"info", "--format", "{{json .SecurityOptions}}"}),
              HasSubstr("\"name=seccomp,profile=builtin\""));
  const DockerOutcome confined = docker(
      {"run", "--rm", image(), "sh", "-c",
       "busybox grep '^Seccomp:' /proc/self/status; busybox unshare -Ur true && echo unshared; "
       "busybox unshare -m true && echo mount-namespace; echo done"});
  EXPECT_EQ(confined.out, "Seccomp:\t2\ndone\n") << confined.err;
  EXPECT_EQ(ok({"run", "--rm", "--security-opt", "seccomp=unconfined", image(), "busybox", "grep",
                "^Seccomp:", "/proc/self/status"}),
            "Seccomp:\t0\n");
  // Everyday work is untouched: children are made and waited for.
  EXPECT_EQ(ok({"run", "--rm", image(), "sh", "-c", "(sleep 0; echo child) & wait"}), "child\n");
}

TEST_F(DockerCli, RefusalsReachTheUser) {
  const DockerOutcome host = docker({"run", "-d", "--network", "host", image()});
  EXPECT_NE(host.status, 0);
  EXPECT_THAT(host.err, HasSubstr("unsupported network mode \"host\""));
  const DockerOutcome auto_port = docker({"run", "-d", "-p", "80", image()});
  EXPECT_NE(auto_port.status, 0);
  EXPECT_THAT(auto_port.err,
              HasSubstr("invalid host port; automatic port allocation is unsupported"));
  const DockerOutcome df = docker({"system", "df"});
  EXPECT_NE(df.status, 0);
  EXPECT_THAT(df.err, HasSubstr("Tarnel does not support GET /system/df"));
}

}  // namespace
}  // namespace tarnel::test
