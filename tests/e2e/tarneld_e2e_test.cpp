// The whole product on this machine: tarneld with the sandbox VM, driven through tarnel and the
// Docker CLI. The cases share one VM root, so that only the first start provisions the guest;
// each case starts the daemon and stops it again, and they run in the order written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/tarneld_process.hpp"
#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/integration/virtualization/host_snapshot.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tmux_window.hpp"
#include "virtualization/linux/sandbox_names.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* sockets[] = {"tarneld.sock", "docker.sock", "buildkit.sock"};

// Polls `done` until it gives a value or `limit` has passed.
template <class Check>
auto eventually(Check done, seconds limit = seconds(60)) -> decltype(done()) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    auto value = done();
    if (value || Clock::now() > give_up) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The errno of a connection attempt to the Unix socket at `path` (0 when it was taken).
int connect_error(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int status = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = status == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

class TarneldEndToEnd : public ::testing::Test {
 protected:
  struct Suite {
    TempDir work;
    fs::path root = work / "vms";
    vz::linux_sandbox::SandboxNames names = vz::linux_sandbox::sandbox_names(root / "alpine");
    HostSnapshot before = HostSnapshot::take({(root / "alpine").string(), names.id});
    int logs = 0;
  };

  static void SetUpTestSuite() {
    if (::geteuid() == 0) suite_ = new Suite();
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "tarneld's sandbox needs root"; }

  static const fs::path& root() { return suite_->root; }

  // Starts the daemon and waits until the guest answers; the first start provisions it.
  static std::unique_ptr<TarneldProcess> start() {
    auto log = suite_->work / ("tarneld-" + std::to_string(++suite_->logs) + ".log");
    auto daemon = std::make_unique<TarneldProcess>(root(), log);
    bool ready = eventually(
        [&] {
          auto info = tarnel({"system", "info"});
          return info.status == 0 && info.stdout_text.find(R"("ready": true)") != std::string::npos;
        },
        seconds(300));
    EXPECT_TRUE(ready) << daemon->log();
    return daemon;
  }

  // SIGTERM, then the daemon's exit status.
  static int stop(TarneldProcess& daemon) {
    daemon.signal(SIGTERM);
    return daemon.wait_exit(seconds(90)).value_or(-1);
  }

  static common::CompletedProcess tarnel(std::vector<std::string> args,
                                         seconds limit = seconds(60)) {
    args.insert(args.begin(), {TARNEL_PATH, "--vm-root", root().string()});
    auto done = run_command(std::move(args), limit);
    return done ? *done : common::CompletedProcess{-1, "", done.error().message()};
  }

  static common::CompletedProcess docker(std::vector<std::string> args,
                                         seconds limit = seconds(60)) {
    args.insert(args.begin(), {"docker", "-H", "unix://" + (root() / "docker.sock").string()});
    auto done = run_command(std::move(args), limit);
    return done ? *done : common::CompletedProcess{-1, "", done.error().message()};
  }

  // busybox:latest, made here and loaded through docker.sock.
  static ::testing::AssertionResult load_busybox() {
    auto archive = suite_->work / "busybox.tar";
    if (auto written = write_docker_archive(archive, busybox_image(), "busybox:latest"); !written) {
      return ::testing::AssertionFailure() << written.error().message();
    }
    auto loaded = docker({"load", "-i", archive.string()});
    if (loaded.status != 0) return ::testing::AssertionFailure() << loaded.stderr_text;
    return ::testing::AssertionSuccess();
  }

  static std::string in_guest(const std::string& command) {
    return test::in_guest(suite_->names.id, command);
  }

  static void expect_nothing_left() {
    for (const char* socket : sockets) EXPECT_FALSE(fs::exists(root() / socket)) << socket;
    auto after = HostSnapshot::take({(root() / "alpine").string(), suite_->names.id});
    EXPECT_EQ(after, suite_->before) << added_entries(suite_->before, after);
  }

  static Suite* suite_;
};

TarneldEndToEnd::Suite* TarneldEndToEnd::suite_ = nullptr;

TEST_F(TarneldEndToEnd, StartsServesTheClientsAndStopsCleanly) {
  auto daemon = start();

  auto metrics = run_command({TARNELD_PATH, "vm", "metrics", "--vm-root", root().string()});
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 0) << metrics->stderr_text;
  auto snapshot = nlohmann::json::parse(metrics->stdout_text);
  EXPECT_EQ(snapshot["state"], "running");
  EXPECT_EQ(snapshot["vm_name"], "alpine");
  EXPECT_EQ(snapshot["cpu_limit"], 1);
  EXPECT_TRUE(snapshot["host_disk_allocated_bytes"].is_number_unsigned()) << snapshot;
  ASSERT_TRUE(snapshot["guest"].is_object()) << snapshot;
  const auto& guest = snapshot["guest"];
  EXPECT_GT(guest["memory_total_bytes"], 0u);
  EXPECT_LE(guest["memory_total_bytes"], snapshot["memory_limit_bytes"]);
  EXPECT_LE(guest["memory_used_bytes"], guest["memory_total_bytes"]);
  EXPECT_GT(guest["disk_total_bytes"], 0u);
  EXPECT_LE(guest["disk_total_bytes"], snapshot["disk_capacity_bytes"]);
  EXPECT_LE(guest["disk_used_bytes"], guest["disk_total_bytes"]);

  auto listed = tarnel({"container", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.stderr_text;
  EXPECT_TRUE(listed.stdout_text.starts_with("ID  NAME  IMAGE  STATE  PORTS"))
      << listed.stdout_text;
  auto info = tarnel({"system", "info"});
  EXPECT_NE(info.stdout_text.find(R"("runtime": "containerd")"), std::string::npos)
      << info.stdout_text;
  EXPECT_EQ(tarnel({"volume", "create", "e2e-data"}).status, 0);
  EXPECT_NE(tarnel({"volume", "ls"}).stdout_text.find("e2e-data"), std::string::npos);
  auto shares = tarnel({"share", "list"});
  EXPECT_NE(shares.stdout_text.find(R"("source": "/tmp")"), std::string::npos)
      << shares.stdout_text;
  EXPECT_NE(shares.stdout_text.find(R"("restart_required": false)"), std::string::npos)
      << shares.stdout_text;
  // A root the running VM does not have yet asks for a restart, until it is removed again.
  const auto extra = suite_->work / "extra-share";
  fs::create_directories(extra);
  auto added = tarnel({"share", "add", extra.string()});
  EXPECT_NE(added.stdout_text.find(R"("active": false)"), std::string::npos) << added.stdout_text;
  EXPECT_NE(added.stdout_text.find(R"("restart_required": true)"), std::string::npos)
      << added.stdout_text;
  auto removed = tarnel({"share", "remove", extra.string()});
  EXPECT_NE(removed.stdout_text.find(R"("restart_required": false)"), std::string::npos)
      << removed.stdout_text << removed.stderr_text;
  // The builder's state points at something the host can show.
  EXPECT_NE(info.stdout_text.find("tarnel system builder-log"), std::string::npos)
      << info.stdout_text;
  auto builder_log = tarnel({"system", "builder-log"});
  EXPECT_TRUE(builder_log.status == 0 ||
              builder_log.stderr_text.find("cannot read the builder log") != std::string::npos)
      << builder_log.stderr_text;

  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
  auto log = daemon->log();
  const auto docker_socket = (root() / "docker.sock").string();
  EXPECT_NE(log.find(" INFO tarneld: Guest is ready; set DOCKER_HOST to use the Docker CLI "
                     "docker_socket=" +
                     docker_socket + " control_socket=" + (root() / "tarneld.sock").string() +
                     " DOCKER_HOST=unix://" + docker_socket + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO tarneld::runner::linux: VM starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Guest shutdown requested"), std::string::npos) << log;
  EXPECT_NE(log.find("VM stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Tarnel daemon stopped; managed VM is shut down"), std::string::npos) << log;
  expect_nothing_left();
}

// The Docker CLI through docker.sock, as far as the guest's Docker API serves it.
TEST_F(TarneldEndToEnd, TheDockerCliRunsContainersWithPublishedPortsAndSharedFolders) {
  auto daemon = start();
  auto version = docker({"version", "--format", "{{.Server.Os}}"});
  ASSERT_EQ(version.status, 0) << version.stderr_text;
  EXPECT_EQ(version.stdout_text, "linux\n");

  ASSERT_TRUE(load_busybox());

  auto echoed = docker({"run", "--rm", "busybox", "echo", "hello"});
  EXPECT_EQ(echoed.status, 0) << echoed.stderr_text;
  EXPECT_EQ(echoed.stdout_text, "hello\n");

  // /tmp is shared by default, and the suite's folder lies in it.
  auto www = suite_->work / "www";
  fs::create_directories(www);
  std::ofstream(www / "index.html") << "served from the host\n";
  const auto port = std::to_string(free_loopback_port());
  auto started = docker({"run", "-d", "-p", port + ":80", "-v", www.string() + ":/www", "busybox",
                         "busybox", "httpd", "-f", "-v", "-p", "80", "-h", "/www"});
  ASSERT_EQ(started.status, 0) << started.stderr_text;
  const std::string id = started.stdout_text.substr(0, started.stdout_text.find('\n'));
  auto page = eventually([&]() -> std::optional<std::string> {
    auto fetched = run_command({"curl", "-sf", "http://127.0.0.1:" + port + "/index.html"});
    if (!fetched || fetched->status != 0) return std::nullopt;
    return fetched->stdout_text;
  });
  EXPECT_EQ(page, "served from the host\n");
  auto logs = docker({"logs", id});
  EXPECT_EQ(logs.status, 0) << logs.stderr_text;
  EXPECT_EQ(docker({"stop", id}).status, 0);
  EXPECT_EQ(docker({"rm", id}).status, 0);
  EXPECT_EQ(docker({"ps", "-aq"}).stdout_text, "");

  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
}

// tarnel's interactive sessions reach the guest through docker.sock and the relay; a terminal
// driven through tmux.
TEST_F(TarneldEndToEnd, InteractiveSessionsRunThroughTheDockerSocket) {
  auto daemon = start();
  ASSERT_TRUE(load_busybox());
  // On a terminal of its own, which is what lets an attached client detach.
  auto ticker = tarnel({"container", "create", "-t", "--name", "ticker", "busybox", "sh", "-c",
                        "while :; do echo tick; sleep 1; done"});
  ASSERT_EQ(ticker.status, 0) << ticker.stderr_text;
  ASSERT_EQ(tarnel({"container", "start", "ticker"}).status, 0);
  const std::vector<std::string> tarnel_argv{TARNEL_PATH, "--vm-root", root().string()};
  auto in_window = [&](std::vector<std::string> args, const fs::path& status) {
    args.insert(args.begin(), tarnel_argv.begin(), tarnel_argv.end());
    return noting_status(args, status);
  };
  auto ended_with = [](const fs::path& status) {
    return eventually([&]() -> std::optional<std::string> {
      std::ifstream in(status);
      std::string line;
      if (!std::getline(in, line)) return std::nullopt;
      return line;
    });
  };
  auto shows = [](const TmuxWindow& window, const std::string& text) {
    return eventually([&] { return window.screen().find(text) != std::string::npos; });
  };
  TempDir terminals;

  {
    // A shell on a terminal: the window's new size reaches it, and its status comes back.
    TmuxWindow window(terminals / "exec", in_window({"container", "exec", "-it", "ticker", "sh"},
                                                    terminals / "exec.status"));
    ASSERT_TRUE(shows(window, "/ #")) << window.screen();
    ASSERT_TRUE(window.resize(120, 40));
    window.type("busybox stty size");
    EXPECT_TRUE(shows(window, "40 120")) << window.screen();
    window.type("exit 3");
    EXPECT_EQ(ended_with(terminals / "exec.status"), "3");
  }
  {
    // Attached to the running process: its output shows, and Ctrl-P Ctrl-Q leaves it running.
    TmuxWindow window(terminals / "attach",
                      in_window({"container", "attach", "ticker"}, terminals / "attach.status"));
    EXPECT_TRUE(shows(window, "tick")) << window.screen();
    window.press({"C-p", "C-q"});
    EXPECT_EQ(ended_with(terminals / "attach.status"), "0");
    auto inspected = tarnel({"container", "inspect", "ticker"});
    EXPECT_NE(inspected.stdout_text.find(R"("running")"), std::string::npos)
        << inspected.stdout_text;
  }
  {
    // run -it creates, starts and attaches; the client ends with the process.
    TmuxWindow window(terminals / "run",
                      in_window({"container", "run", "-it", "--name", "once", "busybox", "sh"},
                                terminals / "run.status"));
    ASSERT_TRUE(shows(window, "/ #")) << window.screen();
    window.type("exit 7");
    EXPECT_EQ(ended_with(terminals / "run.status"), "7");
  }

  EXPECT_EQ(tarnel({"container", "rm", "-f", "ticker"}).status, 0);
  EXPECT_EQ(tarnel({"container", "rm", "-f", "once"}).status, 0);
  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
}

// The Docker CLI builds through docker.sock without being told how: the socket says which
// builder it offers, and the result runs at once.
TEST_F(TarneldEndToEnd, TheDockerCliBuildsThroughTheSocket) {
  auto daemon = start();
  ASSERT_TRUE(load_busybox());
  const auto context = suite_->work / "build-context";
  fs::create_directories(context);
  std::ofstream(context / "Dockerfile")
      << "FROM busybox\nCOPY greeting /greeting\nRUN echo built >> /greeting\n"
         "CMD [\"cat\", \"/greeting\"]\n";
  std::ofstream(context / "greeting") << "hello\n";
  auto built = docker({"build", "-t", "tests/built:1", context.string()}, seconds(300));
  ASSERT_EQ(built.status, 0) << built.stdout_text << built.stderr_text;
  auto ran = docker({"run", "--rm", "tests/built:1"});
  EXPECT_EQ(ran.stdout_text, "hello\nbuilt\n") << ran.stderr_text;
  EXPECT_EQ(docker({"rmi", "tests/built:1"}).status, 0);
  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
}

// What the guest keeps on its disk outlives the daemon.
TEST_F(TarneldEndToEnd, ASecondStartFindsTheVolumeAndTheLoadedImage) {
  auto daemon = start();
  EXPECT_NE(tarnel({"volume", "ls"}).stdout_text.find("e2e-data"), std::string::npos);
  EXPECT_NE(docker({"image", "ls"}).stdout_text.find("busybox"), std::string::npos);
  EXPECT_EQ(tarnel({"volume", "rm", "e2e-data"}).status, 0);
  EXPECT_EQ(tarnel({"volume", "ls"}).stdout_text.find("e2e-data"), std::string::npos);
  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
}

// The guest's agent is respawned by its supervisor; without sshd every call fails at once with
// the transport's message instead of hanging.
TEST_F(TarneldEndToEnd, TheDaemonRidesOutGuestFaults) {
  auto daemon = start();
  auto agent = in_guest("pgrep -x tarnel-agent");
  ASSERT_FALSE(agent.empty());
  in_guest("kill " + agent);
  auto back = eventually([&] { return tarnel({"container", "ls"}).status == 0; });
  EXPECT_TRUE(back);
  EXPECT_NE(in_guest("pgrep -x tarnel-agent"), agent);
  EXPECT_EQ(docker({"version"}).status, 0);

  in_guest("/run/tarnel-sandbox/bin/rc-service sshd stop; kill $(pgrep -x sshd) 2>/dev/null");
  auto refused = tarnel({"container", "ls"}, seconds(60));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.stderr_text.find("Guest transport ended: "), std::string::npos)
      << refused.stderr_text;
  in_guest("/run/tarnel-sandbox/bin/rc-service sshd start");
  EXPECT_TRUE(eventually([&] { return tarnel({"container", "ls"}).status == 0; }));

  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
}

// A guest that does not act on the shutdown request (here its init is frozen) is powered off
// 30 s after the signal.
TEST_F(TarneldEndToEnd, AGuestIgnoringTheShutdownIsPoweredOffAfterThirtySeconds) {
  auto daemon = start();
  auto init = guest_pid(suite_->names.id);
  ASSERT_FALSE(init.empty());
  ASSERT_EQ(::kill(std::stoi(init), SIGSTOP), 0);
  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
  auto log = daemon->log();
  auto requested = log.find("Guest shutdown requested");
  auto forced =
      log.find("Guest did not stop within 30s; forcing power off (unsaved guest data may be lost)");
  ASSERT_NE(requested, std::string::npos) << log;
  ASSERT_NE(forced, std::string::npos) << log;
  EXPECT_LT(requested, forced);
  expect_nothing_left();
}

// A daemon killed outright leaves its sandbox behind; its sockets refuse clients at once (nothing
// it started holds them), and the next start clears the sandbox and boots.
TEST_F(TarneldEndToEnd, AKilledDaemonIsCleanedUpByTheNextStart) {
  auto killed = start();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait_exit(seconds(30)), 128 + SIGKILL);
  for (const char* socket : sockets)
    EXPECT_EQ(connect_error(root() / socket), ECONNREFUSED) << socket;

  auto daemon = start();
  EXPECT_EQ(tarnel({"container", "ls"}).status, 0);
  EXPECT_EQ(stop(*daemon), 0) << daemon->log();
  expect_nothing_left();
}

}  // namespace
}  // namespace tarnel::test
