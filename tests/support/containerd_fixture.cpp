/*
 * Runs a private containerd inside a fresh network namespace for a test. start() makes the
 * namespace, brings its loopback up, writes config.toml into the temporary directory and calls
 * launch(). launch() starts containerd through nsenter via DaemonProcess and waits for its boot
 * line; restart() stops that process and calls launch() again on the same files. netns_made_ and
 * daemon_ record how far start() got, and the destructor undoes only those steps: it deletes tasks
 * through ctr, stops containerd, kills what is left in the namespace, then deletes the namespace.
 */
#include "tests/support/containerd_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/random.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

using namespace std::chrono_literals;

// Splits on any whitespace, so ctr's and ip's one-item-per-line output becomes a list; empty text
// gives an empty list.
std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// Root, state and both sockets live under this fixture's paths, so fixtures running side by side
// never share files; the ttrpc socket is the grpc path plus .ttrpc.
std::string config_text(const std::filesystem::path& dir, const std::filesystem::path& socket) {
  // CRI and the snapshotters this machine cannot run are left out: they only slow start-up.
  return "version = 2\n"
         "root = \"" +
         (dir / "root").string() +
         "\"\n"
         "state = \"" +
         (dir / "state").string() +
         "\"\n"
         "disabled_plugins = [\"io.containerd.grpc.v1.cri\", "
         "\"io.containerd.snapshotter.v1.btrfs\","
         " \"io.containerd.snapshotter.v1.zfs\", \"io.containerd.snapshotter.v1.devmapper\","
         " \"io.containerd.snapshotter.v1.aufs\"]\n"
         "[grpc]\n  address = \"" +
         socket.string() +
         "\"\n"
         "[ttrpc]\n  address = \"" +
         socket.string() +
         ".ttrpc\"\n"
         "[debug]\n  address = \"\"\n"
         "[metrics]\n  address = \"\"\n";
}

}  // namespace

common::Result<std::unique_ptr<ContainerdFixture>> ContainerdFixture::start(
    const std::string& extra_config) {
  std::unique_ptr<ContainerdFixture> fixture(new ContainerdFixture);
  auto& self = *fixture;
  // The pid separates parallel test processes, and the random suffix separates fixtures within one
  // process.
  self.netns_ = "tn-ctd-" + std::to_string(::getpid()) + "-" + common::random_hex(2);
  self.socket_ = self.dir_ / "c.sock";
  self.root_ = self.dir_ / "root";
  if (auto made = run_checked({"ip", "netns", "add", self.netns_}); !made) {
    return std::unexpected(made.error());
  }
  // Set right after creation, so that an early return below still lets the destructor delete the
  // namespace.
  self.netns_made_ = true;
  if (auto up = run_checked({"ip", "-n", self.netns_, "link", "set", "lo", "up"}); !up) {
    return std::unexpected(up.error());
  }
  // extra_config goes after the generated text, so it can add sections to the generated
  // configuration.
  std::ofstream(self.dir_ / "config.toml")
      << config_text(self.dir_.path(), self.socket_) << extra_config;
  if (auto launched = self.launch(); !launched) return std::unexpected(launched.error());
  return fixture;
}

common::Result<void> ContainerdFixture::launch() {
  // nsenter puts containerd into the namespace, so the containers it creates get their networking
  // there; start blocks until the log shows the boot line.
  auto daemon = DaemonProcess::start({"nsenter", "--net=/run/netns/" + netns_, "containerd",
                                      "--config", (dir_ / "config.toml").string()},
                                     dir_ / "containerd.log", "containerd successfully booted");
  if (!daemon) return std::unexpected(daemon.error());
  daemon_ = std::move(*daemon);
  return {};
}

common::Result<void> ContainerdFixture::restart() {
  // Requires a started daemon_. stop() sends SIGTERM and waits for the exit before the new process
  // takes over the same socket and root.
  daemon_->stop();
  daemon_.reset();
  return launch();
}

common::Result<common::CompletedProcess> ContainerdFixture::ctr(
    const std::string& ns, std::vector<std::string> args,
    std::chrono::milliseconds time_limit) const {
  // ctr's global options must come before the subcommand, so they are placed first and the
  // caller's args are moved onto the end.
  std::vector<std::string> argv{"ctr", "--address", socket_.string(), "--namespace", ns};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return run_command(std::move(argv), time_limit);
}

// Deleting tasks through containerd lets the shims unmount and clean up after themselves. The
// containers' cgroups sit under one parent per containerd namespace, which runc leaves behind:
// removed once empty (another test's containerd may still use it; then it stays).
void ContainerdFixture::remove_tasks() const {
  // One namespace listing through any namespace is enough. If it fails, the whole cleanup is
  // skipped; a failed task listing skips only that namespace's deletes.
  auto namespaces = ctr("default", {"namespaces", "list", "--quiet"}, 20s);
  if (!namespaces || namespaces->status != 0) return;
  for (const auto& ns : words(namespaces->stdout_text)) {
    auto tasks = ctr(ns, {"tasks", "list", "--quiet"}, 20s);
    if (tasks && tasks->status == 0) {
      for (const auto& task : words(tasks->stdout_text)) {
        (void)ctr(ns, {"tasks", "delete", "--force", task}, 20s);
      }
    }
    // Runs after the deletes so that the namespace's cgroup can be empty by then.
    remove_empty_cgroups(ns);
  }
}

// remove() on a directory succeeds only when rmdir does, and errors are dropped, so a cgroup still
// in use simply stays. Each entry under /sys/fs/cgroup is tried too, for layouts with one
// hierarchy per controller; a failed listing just ends the loop.
void ContainerdFixture::remove_empty_cgroups(const std::string& name) {
  const std::filesystem::path root = "/sys/fs/cgroup";
  std::error_code ignored;
  std::filesystem::remove(root / name, ignored);  // a unified hierarchy at the root
  std::error_code listing;
  for (const auto& hierarchy : std::filesystem::directory_iterator(root, listing)) {
    std::filesystem::remove(hierarchy.path() / name, ignored);
  }
}

// What survives containerd in its namespace (shims, container processes) was started by this
// fixture; nothing else runs there.
void ContainerdFixture::end_namespace_processes() const {
  auto pids = run_command({"ip", "netns", "pids", netns_}, 10s);
  if (!pids || pids->status != 0) return;
  // SIGKILL, since containerd is already stopped and nothing else will end these processes; stoi
  // throws on a word that is not a number.
  for (const auto& pid : words(pids->stdout_text)) ::kill(std::stoi(pid), SIGKILL);
}

// Order matters: tasks are deleted while containerd still answers, and leftover processes are
// killed before the namespace is deleted.
ContainerdFixture::~ContainerdFixture() {
  if (daemon_) {
    remove_tasks();
    daemon_->stop();
  }
  if (netns_made_) {
    end_namespace_processes();
    (void)run_command({"ip", "netns", "delete", netns_}, 10s);
  }
}

}  // namespace tarnel::test
