#include "tests/integration/agent_docker/docker_cli.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tmux_window.hpp"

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
  EXPECT_EQ(ok({"port", "web"}), "80/tcp -> 127.0.0.1:8080\n");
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
// writes it, -n/-l as the newest containers in any state, one sample of every running
// container, and an empty entrypoint as none.
TEST_F(DockerCli, AnswersAsDockerDoes) {
  ok({"run", "-d", "--name", "older", image(), "sleep", "1000"});
  ok({"create", "--name", "newest", image(), "true"});
  ok({"pause", "older"});
  const std::string listed = ok({"ps", "--format", "{{.Names}} {{.Status}}"});
  EXPECT_THAT(listed, StartsWith("older Up "));
  EXPECT_THAT(listed, EndsWith(" (Paused)\n"));
  EXPECT_EQ(ok({"ps", "-l", "--format", "{{.Names}} {{.Status}}"}), "newest Created\n");
  EXPECT_EQ(ok({"ps", "-n", "2", "--format", "{{.Names}}"}), "newest\nolder\n");
  ok({"unpause", "older"});
  ok({"run", "-d", "--name", "second", image(), "sleep", "1000"});
  const std::string sampled =
      ok({"stats", "--no-stream", "--format", "{{.Name}} {{.MemUsage}} {{.CPUPerc}} {{.PIDs}}"});
  // One row of figures for each running container.
  const std::string row = "[0-9.]+[KMG]?i?B / [0-9.]+[KMG]?i?B [0-9.]+% 1\n";
  EXPECT_THAT(sampled, ::testing::MatchesRegex("(older " + row + "second " + row + ")|(second " +
                                               row + "older " + row + ")"));
  ok({"rm", "-f", "older", "newest", "second"});
  // An empty entrypoint clears the image's, and the command runs as it is given.
  EXPECT_EQ(ok({"run", "--rm", "--entrypoint", "", image(), "echo", "plain"}), "plain\n");
}

// Input reaches a container whole, piped or typed on a terminal, where the user can detach and
// come back.
TEST_F(DockerCli, InteractiveContainersTakeInput) {
  std::string bytes(10 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>('a' + i % 26);
  const DockerOutcome echoed = docker({"run", "-i", "--rm", image(), "cat"}, bytes);
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out.size(), bytes.size());
  EXPECT_TRUE(echoed.out == bytes);

  TempDir terminals;
  auto ended_with = [](const std::filesystem::path& status) {
    std::string line;
    eventually([&] {
      std::ifstream in(status);
      return static_cast<bool>(std::getline(in, line));
    });
    return line;
  };
  auto shows = [](const TmuxWindow& window, const std::string& text) {
    return eventually([&] { return window.screen().find(text) != std::string::npos; });
  };
  {
    TmuxWindow window(
        terminals / "run",
        noting_status(docker_command({"run", "-it", "--name", "shell", image(), "sh"}),
                      terminals / "run.status"));
    ASSERT_TRUE(shows(window, "/ #")) << window.screen();
    window.type("echo $((6 * 7))");
    EXPECT_TRUE(shows(window, "42")) << window.screen();
    window.press({"C-p", "C-q"});
    EXPECT_EQ(ended_with(terminals / "run.status"), "0");
  }
  EXPECT_EQ(ok({"ps", "--format", "{{.Names}} {{.State}}"}), "shell running\n");
  {
    TmuxWindow window(terminals / "attach", noting_status(docker_command({"attach", "shell"}),
                                                          terminals / "attach.status"));
    // What is typed before the client has attached is the terminal's own echo: Enter until the
    // shell answers.
    EXPECT_TRUE(eventually([&] {
      return window.press({"Enter"}) && window.screen().find("/ #") != std::string::npos;
    })) << window.screen();
    window.type("echo $((6 * 8))");
    EXPECT_TRUE(shows(window, "48")) << window.screen();
    window.type("exit 3");
    EXPECT_EQ(ended_with(terminals / "attach.status"), "3") << window.screen();
  }
  EXPECT_EQ(ok({"inspect", "--format", "{{.State.ExitCode}}", "shell"}), "3\n");
  ok({"rm", "shell"});
}

// Users by name, from the container's own account files, for its process and for exec.
TEST_F(DockerCli, UsersByName) {
  LayoutImage app = busybox_image({"sh", "-c", "busybox id; echo $HOME"});
  app.layers.push_back({LayerEntry::directory("etc"),
                        LayerEntry::file("etc/passwd",
                                         "root:x:0:0:root:/root:/bin/sh\n"
                                         "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
                                         "app:x:1000:1000::/home/app:/bin/sh\n"),
                        LayerEntry::file("etc/group",
                                         "root:x:0:\nnogroup:x:65534:\napp:x:1000:\n"
                                         "staff:x:50:app\n")});
  app.config["User"] = "app";
  TempDir dir;
  ASSERT_TRUE(write_docker_archive(dir / "app.tar", app, "tests/app:1"));
  ok({"load", "-i", (dir / "app.tar").string()});

  EXPECT_EQ(ok({"run", "--rm", "tests/app:1"}),
            "uid=1000(app) gid=1000(app) groups=50(staff)\n/home/app\n");
  EXPECT_EQ(ok({"run", "--rm", "-u", "nobody", "tests/app:1"}),
            "uid=65534(nobody) gid=65534(nogroup)\n/nonexistent\n");
  EXPECT_EQ(ok({"run", "--rm", "-u", "app:staff", "tests/app:1"}),
            "uid=1000(app) gid=50(staff)\n/home/app\n");
  EXPECT_EQ(ok({"run", "--rm", "-u", "4242:4343", "tests/app:1"}), "uid=4242 gid=4343\n/\n");
  const DockerOutcome ghost = docker({"run", "--rm", "-u", "ghost", "tests/app:1"});
  EXPECT_EQ(ghost.status, 125);
  EXPECT_THAT(ghost.err,
              HasSubstr("unable to find user ghost: no matching entries in passwd file"));

  ok({"run", "-d", "--name", "host", "tests/app:1", "sleep", "1000"});
  EXPECT_EQ(ok({"exec", "host", "busybox", "id", "-u"}), "1000\n");
  EXPECT_EQ(ok({"exec", "-u", "nobody", "host", "busybox", "id", "-un"}), "nobody\n");
  const DockerOutcome no_group = docker({"exec", "-u", "app:ghosts", "host", "true"});
  EXPECT_NE(no_group.status, 0);
  EXPECT_THAT(no_group.err,
              HasSubstr("unable to find group ghosts: no matching entries in group file"));
  ok({"rm", "-f", "host"});
  ok({"rmi", "tests/app:1"});
}

// What fails is a failure, with Docker's status, and leaves nothing behind.
TEST_F(DockerCli, FailuresAreFailures) {
  ok({"run", "-d", "--name", "box", image(), "sleep", "1000"});
  const DockerOutcome missing = docker({"exec", "box", "nosuchcmd"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_THAT(missing.out, HasSubstr("\"nosuchcmd\": executable file not found"));
  const DockerOutcome no_dir = docker({"exec", "-w", "/nonexist", "box", "pwd"});
  EXPECT_EQ(no_dir.status, 126);
  EXPECT_THAT(no_dir.out, HasSubstr("/nonexist"));

  const DockerOutcome not_started = docker({"run", "--rm", image(), "/nonexistent"});
  EXPECT_EQ(not_started.status, 127);
  EXPECT_THAT(not_started.err, HasSubstr("/nonexistent"));
  const DockerOutcome kept = docker({"run", "--name", "kept", image(), "/nonexistent"});
  EXPECT_EQ(kept.status, 127);
  EXPECT_THAT(kept.err, HasSubstr("/nonexistent"));
  EXPECT_EQ(ok({"inspect", "--format", "{{.State.ExitCode}}", "kept"}), "127\n");

  // --rm containers go however they end.
  ok({"run", "-d", "--rm", "--name", "stopped", image(), "sleep", "1000"});
  ok({"run", "-d", "--rm", "--name", "killed", image(), "sleep", "1000"});
  ok({"stop", "-t", "1", "stopped"});
  ok({"kill", "killed"});
  EXPECT_TRUE(eventually([] {
    return docker({"ps", "-a", "--format", "{{.Names}}"}).out == "kept\nbox\n";
  })) << docker({"ps", "-a", "--format", "{{.Names}}"}).out;

  const DockerOutcome long_tail = docker({"logs", "--tail", "200000", "box"});
  EXPECT_NE(long_tail.status, 0);
  EXPECT_THAT(long_tail.err, HasSubstr("invalid log tail"));

  // Memory the limit does not allow ends the container by the kernel's hand.
  const DockerOutcome hungry = docker(
      {"run", "--name", "hungry", "--memory", "16m", image(), "busybox", "tail", "/dev/zero"});
  EXPECT_EQ(hungry.status, 137) << hungry.err;
  EXPECT_EQ(ok({"inspect", "--format", "{{.State.OOMKilled}}", "hungry"}), "true\n");
  ok({"rm", "-f", "box", "kept", "hungry"});
}

// Names outside resolve through the guest's resolvers that a container can reach, links name
// peers, and the host has a name of its own: the guest's gateway.
TEST_F(DockerCli, NamesInsideContainers) {
  const std::string resolv = ok({"run", "--rm", image(), "cat", "/etc/resolv.conf"});
  std::ifstream guest_resolvers("/etc/resolv.conf");
  for (std::string line; std::getline(guest_resolvers, line);) {
    if (line.starts_with("nameserver ") && !line.starts_with("nameserver 127.")) {
      EXPECT_THAT(resolv, HasSubstr(line + "\n"));
    }
  }
  EXPECT_THAT(resolv, ::testing::Not(HasSubstr("nameserver 127.")));

  // A link names a peer on a shared network for the linking container alone.
  ok({"network", "create", "names"});
  ok({"run", "-d", "--name", "named-peer", "--network", "names", image(), "sleep", "1000"});
  EXPECT_THAT(ok({"run", "--rm", "--network", "names", "--link", "named-peer:buddy", image(), "cat",
                  "/etc/hosts"}),
              ::testing::ContainsRegex(" named-peer( [^ ]+)* buddy\n"));
  ok({"rm", "-f", "named-peer"});
  ok({"network", "rm", "names"});

  // The guest here is the agent's network namespace: a default route of its own, on a link
  // whose both ends are in that namespace, so that it carries nothing anywhere.
  const std::string& guest = containerd().netns();
  ASSERT_TRUE(run_checked(
      {"ip", "-n", guest, "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-end"}));
  ASSERT_TRUE(run_checked({"ip", "-n", guest, "addr", "add", "198.51.100.2/24", "dev", "uplink"}));
  ASSERT_TRUE(run_checked({"ip", "-n", guest, "link", "set", "uplink", "up"}));
  ASSERT_TRUE(run_checked({"ip", "-n", guest, "route", "add", "default", "via", "198.51.100.1"}));
  const std::string hosts = ok({"run", "--rm", image(), "cat", "/etc/hosts"});
  (void)run_checked({"ip", "-n", guest, "link", "delete", "uplink"});
  EXPECT_THAT(hosts, HasSubstr("198.51.100.1 host.docker.internal\n"));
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
