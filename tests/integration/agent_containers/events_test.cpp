#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "tests/integration/agent_containers/container_suite.hpp"

namespace tarnel::test {
namespace {

using nlohmann::json;

using ContainerEvents = ContainerSuite;

// The actions the agent's log shows for the container named `name`, in order, with the
// attributes that go beyond the name and image.
std::vector<std::string> actions_of(const std::string& name) {
  const std::string text = ContainerSuite::agent_log_text();
  const std::string marker = " name=" + name + " action=";
  std::vector<std::string> actions;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto begin = at + marker.size();
    std::string action = text.substr(begin, text.find('\n', begin) - begin);
    const auto attributes = action.find(" attributes=");
    const std::string details = action.substr(attributes + std::string(" attributes=").size());
    action.resize(attributes);
    actions.push_back(details.empty() ? action : action + " " + details);
  }
  return actions;
}

// What the runtime does, by itself or asked by a method, is announced once: the creation, the
// starts, an exit with its status, the removal after the exit of an auto-removed container, a
// restart, and an out-of-memory kill before the exit it causes.
TEST_F(ContainerEvents, TheRuntimesOwnDoingsAreAnnounced) {
  call("container.run", {{"image", image()},
                         {"name", "brief"},
                         {"auto_remove", true},
                         {"command", {"sh", "-c", "exit 2"}}});
  EXPECT_TRUE(eventually([] { return actions_of("brief").size() == 4; })) << agent_log_text();
  EXPECT_THAT(actions_of("brief"),
              ::testing::ElementsAre("create", "start", "die exitCode=2", "destroy"));

  const std::string id = call("container.run", {{"image", image()}, {"name", "again"}})["id"];
  call("container.restart", {{"id", id}, {"timeout", 0}});
  EXPECT_THAT(actions_of("again"),
              ::testing::ElementsAre("create", "start", "die exitCode=137", "start", "restart"));
  call("container.remove", {{"id", id}, {"force", true}});
  EXPECT_EQ(actions_of("again").back(), "destroy");

  // The string doubles until the kernel takes it away.
  const std::string hungry =
      call("container.run",
           {{"image", image()},
            {"name", "hungry"},
            {"memory_mib", 16},
            {"command", {"sh", "-c", "x=0123456789; while true; do x=$x$x; done"}}})["id"];
  EXPECT_TRUE(eventually([] { return actions_of("hungry").size() == 4; })) << agent_log_text();
  EXPECT_THAT(actions_of("hungry"),
              ::testing::ElementsAre("create", "start", "oom", "die exitCode=137"));
  call("container.remove", {{"id", hungry}});
}

}  // namespace
}  // namespace tarnel::test
