#include <gmock/gmock.h>

#include <fstream>

#include "common/durable_file.hpp"
#include "tests/integration/agent/agent_client.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"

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

}  // namespace
}  // namespace tarnel::test
