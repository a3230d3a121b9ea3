#include <gmock/gmock.h>
#include <sys/mount.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/durable_file.hpp"
#include "tests/integration/agent/agent_client.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

using ContainerFaults = ContainerSuite;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The agent dies without warning and comes back: the container it left running is still one
// container with one task, and is managed as before.
TEST_F(ContainerFaults, AgentKilledAndRestartedFindsItsContainersOnce) {
  const std::string id = call("container.run", {{"image", image()}, {"name", "survivor"}})["id"];
  kill_agent();
  start_agent();
  const json listed = call("container.list");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["state"], "running");
  EXPECT_EQ(count_of(ctr_tasks(), id), 1u);
  EXPECT_EQ(call("container.stop", {{"id", "survivor"}, {"timeout", 1}})["state"], "exited");
  EXPECT_EQ(call("container.remove", {{"id", "survivor"}}), id);
}

// A stopping agent stops every container together; the next agent starts those whose policy
// asks for it and leaves the others stopped.
TEST_F(ContainerFaults, ShutdownStopsEverythingAndTheNextAgentFindsIt) {
  const std::string always =
      call("container.run", {{"image", image()}, {"restart", "always"}})["id"];
  const std::string plain = call("container.run", {{"image", image()}})["id"];
  stop_agent();
  EXPECT_EQ(count_of(ctr_tasks(), "RUNNING"), 0u) << ctr_tasks();
  EXPECT_THAT(agent_log_text(), ::testing::Not(HasSubstr("container shutdown:")));
  start_agent();
  EXPECT_TRUE(eventually([&] {
    return call("container.inspect", {{"id", always}})["State"]["Status"] == "running";
  }));
  EXPECT_EQ(call("container.inspect", {{"id", plain}})["State"]["Status"], "exited");
  call("container.remove", {{"id", always}, {"force", true}});
  call("container.remove", {{"id", plain}, {"force", true}});
}

// The CNI chain fails half way: the start fails with the plugin's word, and no namespace,
// address or record of an address is left.
TEST_F(ContainerFaults, CniFailureDuringStartLeavesNothingHalfSetUp) {
  call("network.create", {{"name", "broken"}});
  // A bridge name the kernel refuses makes the first plugin fail.
  const auto record_path = root() / "networks" / "broken.json";
  json record = json::parse(*common::read_file(record_path));
  record["bridge"] = "name-far-too-long-for-a-bridge";
  std::ofstream(record_path) << record.dump();

  const std::string id = call(
      "container.create", {{"image", image()}, {"networks", {{"broken", json::array()}}}})["id"];
  const std::string refused = call_error("container.start", {{"id", id}});
  EXPECT_THAT(refused, HasSubstr("CNI plugin bridge ADD failed"));
  EXPECT_FALSE(fs::exists("/run/netns/tn-" + id));
  EXPECT_TRUE(call("container.inspect",
                   {{"id", id}})["NetworkSettings"]["Networks"]["broken"]["IPAddress"] == "");
  EXPECT_EQ(allocations("broken", id), 0u);
  EXPECT_EQ(call("container.remove", {{"id", id}}), id);
  EXPECT_EQ(call("network.remove", {{"name", "broken"}}), "broken");
}

bool answers(const std::string& method, const json& params) {
  const auto events = rpc_events(ContainerSuite::socket(),
                                 {{"version", 1}, {"method", method}, {"params", params}});
  return !events.empty() && events.back()["type"] == "result";
}

std::string logs_of(const std::string& id) {
  std::string text;
  for (const auto& event :
       rpc_events(ContainerSuite::socket(),
                  {{"version", 1}, {"method", "container.logs"}, {"params", {{"id", id}}}})) {
    if (event["type"] == "stdout") text += event["data"].get<std::string>();
  }
  return text;
}

constexpr const char* ticking = "i=0; while true; do echo tick $i; i=$((i+1)); sleep 0.2; done";

// containerd goes down and comes back while a container runs: the container runs on, its output
// still reaches its log, and the agent manages it as before once containerd answers again.
TEST_F(ContainerFaults, ContainerdRestartedUnderARunningContainer) {
  const std::string id =
      call("container.run", {{"image", image()}, {"command", {"sh", "-c", ticking}}})["id"];
  ASSERT_TRUE(eventually([&] { return logs_of(id).find("tick 1\n") != std::string::npos; }));
  const auto ticks_before = logs_of(id).size();
  auto restarted = const_cast<ContainerdFixture&>(containerd()).restart();
  ASSERT_TRUE(restarted) << restarted.error().message();

  EXPECT_TRUE(eventually([&] { return answers("container.inspect", {{"id", id}}); }, 100));
  EXPECT_EQ(call("container.inspect", {{"id", id}})["State"]["Status"], "running");
  EXPECT_TRUE(eventually([&] { return logs_of(id).size() > ticks_before + 40; }));
  EXPECT_EQ(count_of(ctr_tasks(), id), 1u);
  EXPECT_EQ(call("container.exec", {{"id", id}, {"command", {"true"}}})["exit_code"], 0);
  EXPECT_EQ(call("container.stop", {{"id", id}, {"timeout", 0}})["state"], "exited");
  EXPECT_EQ(call("container.remove", {{"id", id}}), id);
}

// Writes more than a SmallContainerDisk holds, then exits with 7. The pause lets the run record
// its start before the disk is full.
constexpr const char* fill_then_exit_7 =
    "sleep 1; i=0; while [ $i -lt 20000 ]; do echo line $i of what fills the disk; i=$((i+1)); "
    "done; exit 7";

// The containers' directories on a small file system of their own, for a test that fills it;
// the container it names is removed before the file system goes.
class SmallContainerDisk {
 public:
  SmallContainerDisk() {
    mounted_ = ::mount("tmpfs", directory().c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
    EXPECT_TRUE(mounted_) << std::strerror(errno);
  }
  ~SmallContainerDisk() {
    if (!user_.empty()) {
      rpc_events(ContainerSuite::socket(), {{"version", 1},
                                            {"method", "container.remove"},
                                            {"params", {{"id", user_}, {"force", true}}}});
    }
    if (mounted_) ::umount2(directory().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void used_by(std::string id) { user_ = std::move(id); }
  static fs::path directory() { return ContainerSuite::root() / "containers"; }

 private:
  bool mounted_ = false;
  std::string user_;
};

// The container's output fills its directory's file system: the process is not held up, the
// agent says that output is lost, an exit that cannot be recorded leaves the last record whole
// and is recorded (and announced, once) as soon as there is room again.
TEST_F(ContainerFaults, FullLogDirectoryLosesOutputButNotTheContainersState) {
  ASSERT_TRUE(call("container.list").empty());
  SmallContainerDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string id = call(
      "container.run", {{"image", image()}, {"command", {"sh", "-c", fill_then_exit_7}}})["id"];
  disk.used_by(id);
  const auto record_path = SmallContainerDisk::directory() / id / "config.json";
  const std::string record = *common::read_file(record_path);
  EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "not-running"}})["exit_code"], 7);
  EXPECT_THAT(agent_log_text(), HasSubstr("container output is not reaching its log"));
  EXPECT_TRUE(eventually([] {
    return agent_log_text().find("saving a container's exit failed") != std::string::npos;
  }));
  EXPECT_EQ(*common::read_file(record_path), record);

  fs::resize_file(SmallContainerDisk::directory() / id / "log.json", 0);
  EXPECT_TRUE(eventually([&] {
    return call("container.inspect", {{"id", id}})["State"]["ExitCode"] == 7;
  }));
  EXPECT_EQ(count_of(agent_log_text(), "action=die attributes=exitCode=7"), 1u);
  EXPECT_EQ(call("container.remove", {{"id", id}}), id);
  disk.used_by({});
}

// A container removed at its exit goes even when its exit cannot be recorded (the disk is full),
// and a client waiting for the removal learns the exit status.
TEST_F(ContainerFaults, AFullDiskDoesNotHoldUpTheRemovalAtExit) {
  ASSERT_TRUE(call("container.list").empty());
  SmallContainerDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string id = call("container.run", {{"image", image()},
                                                {"auto_remove", true},
                                                {"command", {"sh", "-c", fill_then_exit_7}}})["id"];
  disk.used_by(id);
  EXPECT_TRUE(eventually([] { return call("container.list", {{"all", true}}).empty(); }));
  EXPECT_EQ(call("container.wait", {{"id", id}, {"condition", "removed"}})["exit_code"], 7);
  disk.used_by({});
}

// The words of a ctr listing of the agent's namespace that carry the agent's own prefix.
std::vector<std::string> own_names(std::vector<std::string> listing) {
  auto listed = ContainerSuite::containerd().ctr("tarnel", std::move(listing));
  if (!listed || listed->status != 0) return {"(ctr failed)"};
  std::istringstream text(listed->stdout_text);
  std::vector<std::string> names;
  for (std::string word; text >> word;) {
    if (word.starts_with("tarnel-")) names.push_back(word);
  }
  return names;
}
std::vector<std::string> ingests() { return own_names({"content", "active"}); }
std::vector<std::string> leases() { return own_names({"leases", "list", "--quiet"}); }

// An agent killed in the middle of a load leaves a partial blob and a lease in containerd; the
// next agent removes both when it starts.
TEST_F(ContainerFaults, AKilledLoadLeavesNothingOnceTheAgentIsBack) {
  TempDir work;
  const auto layer = work / "layer.bin";
  std::ofstream(layer).close();
  fs::resize_file(layer, 32 * 1024 * 1024);
  const auto archive = work / "image.tar";
  ASSERT_TRUE(
      run_checked({"tar", "-C", work.path().string(), "-cf", archive.string(), "layer.bin"}));
  // The head promises the whole archive; only its first 8 MiB follow.
  std::string sent =
      "POST /v1.47/images/load HTTP/1.1\r\nHost: docker\r\n"
      "Content-Type: application/x-tar\r\nContent-Length: " +
      std::to_string(fs::file_size(archive)) + "\r\n\r\n";
  sent += common::read_file(archive)->substr(0, 8 * 1024 * 1024);
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket client(io);
  client.connect(socket().string());
  boost::asio::write(client, boost::asio::buffer(sent));
  ASSERT_TRUE(eventually([] { return !ingests().empty() && !leases().empty(); }));
  EXPECT_THAT(ingests().front(), ::testing::StartsWith("tarnel-import-"));

  kill_agent();
  client.close();
  EXPECT_FALSE(ingests().empty());
  start_agent();
  EXPECT_THAT(ingests(), ::testing::IsEmpty());
  EXPECT_THAT(leases(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnel::test
