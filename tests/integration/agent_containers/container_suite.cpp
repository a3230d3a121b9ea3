/*
 * Builds, once per test suite, the shared world the container tests run in: containerd from its
 * fixture, a busybox image written as an OCI layout, converted by skopeo and imported through the
 * agent's own archive import, a tmpfs standing in for the host shares with a JSON list of them,
 * and the agent under nsenter in containerd's network namespace. All state is static and every
 * path helper dereferences work_, so SetUpTestSuite must run first. TearDownTestSuite removes
 * leftover containers while the agent still answers, then stops the agent, deletes containerd,
 * unmounts the shares and deletes the directory, in that order.
 */
#include "tests/integration/agent_containers/container_suite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/durable_file.hpp"
#include "common/sha256.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/archive_import.hpp"
#include "tests/integration/agent/agent_client.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
ContainerdFixture* ContainerSuite::containerd_ = nullptr;
TempDir* ContainerSuite::work_ = nullptr;
std::unique_ptr<DaemonProcess> ContainerSuite::agent_;
std::string ContainerSuite::image_name_;
// Lets teardown unmount only when setup got as far as mounting.
bool ContainerSuite::shares_mounted_ = false;

namespace {

// Busybox running sleep 1000, plus one layer that adds data/seed.txt and an empty www directory.
LayoutImage web_image() {
  LayoutImage image = busybox_image({"/bin/sleep", "1000"});
  image.layers.push_back({LayerEntry::directory("data"),
                          LayerEntry::file("data/seed.txt", "from the image\n"),
                          LayerEntry::directory("www")});
  return image;
}

}  // namespace

void ContainerSuite::SetUpTestSuite() {
  work_ = new TempDir;
  auto started = ContainerdFixture::start();
  ASSERT_TRUE(started) << started.error().message();
  // release hands ownership to containerd_, which TearDownTestSuite deletes.
  containerd_ = std::move(*started).release();

  // The image, made here and imported as a user's `docker load` would.
  const auto layout = work_->path() / "layout";
  ASSERT_TRUE(write_oci_layout(layout, web_image()));
  const auto archive = work_->path() / "web.tar";
  auto copied =
      run_checked({"skopeo", "--insecure-policy", "copy", "oci:" + layout.string() + ":latest",
                   "oci-archive:" + archive.string() + ":latest"});
  ASSERT_TRUE(copied) << copied.error().message();
  auto client = agent::containerd::Client::connect(containerd_->socket(), "tarnel");
  ASSERT_TRUE(client) << client.error().message();
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = agent::images::import_archive(*client, fd, "tests/web");
  ::close(fd);
  ASSERT_TRUE(imported) << imported.error().message();
  // The first name the import reports becomes image() for every test.
  image_name_ = imported->front();

  // The host's shared directories as the guest would see them, and their list.
  const auto shares = work_->path() / "shares";
  fs::create_directories(shares);
  // An ASSERT here returns from SetUpTestSuite, so the later steps, start_agent among them, are
  // skipped.
  ASSERT_EQ(::mount("tmpfs", shares.c_str(), "tmpfs", 0, "mode=0755"), 0);
  shares_mounted_ = true;
  // The same name is used for the directory and for the guest path in shares.json, so the two
  // agree; it is "r" plus 24 hex characters of the source's SHA-256.
  const std::string guest_name = "r" + common::sha256_hex(shared_source(), 24);
  fs::create_directories(shares / guest_name);
  std::ofstream(shares / guest_name / "index.html") << index_page();
  std::ofstream(work_->path() / "shares.json")
      << json::array({{{"source", shared_source()},
                       {"guest", "/mnt/tarnel-shares/" + guest_name},
                       {"aliases", json::array()}}})
             .dump();
  // Started last, because its command line names shares.json and the shares mount made above.
  start_agent();
}

void ContainerSuite::TearDownTestSuite() {
  if (agent_) {
    // Whatever a failed test left, the agent removes before it goes.
    if (auto listed = rpc_events(socket(), {{"version", 1}, {"method", "container.list"}});
        !listed.empty() && listed.back()["type"] == "result") {
      for (const auto& container : listed.back()["data"]) {
        rpc_events(socket(), {{"version", 1},
                              {"method", "container.remove"},
                              {"params", {{"id", container["id"]}, {"force", true}}}});
      }
    }
    agent_.reset();
  }
  delete containerd_;
  // MNT_DETACH lets the unmount go through even if the mount is still in use.
  if (shares_mounted_) ::umount2((work_->path() / "shares").c_str(), MNT_DETACH);
  delete work_;
}

void ContainerSuite::TearDown() {
  // The agent log is printed only for a failing test.
  if (HasFailure() && fs::exists(agent_log())) {
    std::ifstream log(agent_log());
    std::cerr << "agent log:\n" << log.rdbuf();
  }
}

void ContainerSuite::start_agent() {
  // nsenter puts the agent in containerd's network namespace, so the bridges and iptables rules it
  // makes stay there.
  auto agent = DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + containerd_->netns(), TARNEL_AGENT_PATH, "--socket",
       socket().string(), "--containerd", containerd_->socket().string(), "--root", root().string(),
       "--cni-dir", "/usr/lib/cni", "--cni-state", cni_state().string(), "--shares-config",
       (work_->path() / "shares.json").string(), "--shares-mount",
       (work_->path() / "shares").string(), "--shares-fstype", "tmpfs"},
      agent_log(), "Tarnel guest agent ready");
  ASSERT_TRUE(agent) << agent.error().message();
  agent_ = std::move(*agent);
}

void ContainerSuite::stop_agent() {
  // Gives the agent 40 seconds to stop, then drops it either way.
  agent_->stop(std::chrono::seconds(40));
  agent_.reset();
}

// No wait and no cleanup: its containers stay for the next start_agent to find.
void ContainerSuite::kill_agent() {
  ::kill(agent_->pid(), SIGKILL);
  agent_.reset();
}

json ContainerSuite::call(const std::string& method, const json& params) {
  return rpc_result(socket(), method, params);
}

std::string ContainerSuite::call_error(const std::string& method, const json& params) {
  return rpc_error(socket(), method, params);
}

common::Result<std::string> ContainerSuite::in_netns(std::vector<std::string> argv) {
  // A 20-second limit applies to each command.
  argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + containerd_->netns()});
  return run_checked(std::move(argv), std::chrono::seconds(20));
}

std::string ContainerSuite::fetch(const std::string& url, int tries) {
  std::string body;
  std::string failure;
  // Each try runs curl with a 2-second limit; body keeps the last success and failure the last
  // error, so with 100 tries the wait is at most about 100 × 2.1 s.
  const bool fetched_once = eventually(
      [&] {
        auto fetched = in_netns({"curl", "-sf", "--max-time", "2", url});
        if (fetched) body = *fetched;
        if (!fetched) failure = fetched.error().message();
        return static_cast<bool>(fetched);
      },
      tries);
  if (!fetched_once) ADD_FAILURE() << "fetching " << url << ": " << failure;
  return body;
}

// Checks before sleeping, so a condition that already holds returns at once; with 200 tries it
// gives up after about 20 s plus the checks' own time.
bool ContainerSuite::eventually(const std::function<bool()>& ready, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string ContainerSuite::agent_log_text() {
  const std::string text = common::read_file(agent_log()).value_or("");
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips an escape up to its 'm', which the loop's ++i then steps past; "\x1B[32mok" becomes
    // "ok". An escape with no 'm' ends the text there.
    if (text[i] == '\x1B') {
      i = text.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

std::size_t ContainerSuite::allocations(const std::string& network, const std::string& id) {
  std::size_t count = 0;
  std::error_code error;
  // A missing network directory sets error and gives zero; a file counts when its text contains id
  // anywhere.
  for (fs::directory_iterator it(cni_state() / "networks" / network, error), end;
       !error && it != end; it.increment(error)) {
    auto text = common::read_file(it->path());
    if (text && text->find(id) != std::string::npos) ++count;
  }
  return count;
}

std::string ContainerSuite::ctr_tasks() {
  auto listed = containerd_->ctr("tarnel", {"tasks", "list"});
  // On failure the error message is returned instead, so an assertion shows why.
  return listed ? listed->stdout_text : listed.error().message();
}

}  // namespace tarnel::test
