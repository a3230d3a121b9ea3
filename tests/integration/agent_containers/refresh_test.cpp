/*
 * Starts a guest, a containerd instance and the real agent, then drives the daemon's runtime
 * against them: a volume is created through dispatch and the container list is fetched afterwards,
 * and both must succeed with the expected results.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <csignal>

#include "daemon/runtime/runtime.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/guest_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

using nlohmann::json;

// A changing method is followed by the daemon's container.list refresh; against the real agent
// both answer, so the change is reported as done.
TEST(AgentRefresh, AChangingMethodIsFollowedByAWorkingRefresh) {
  // With SIGPIPE ignored, a write to a socket the other side has closed fails with an error
  // instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto guest = GuestFixture::start();
  ASSERT_TRUE(guest) << guest.error().message();
  auto containerd = ContainerdFixture::start();
  ASSERT_TRUE(containerd) << containerd.error().message();
  TempDir state;
  // nsenter runs the agent inside the containerd fixture's network namespace, with its root and
  // CNI state kept in the temporary directory.
  auto agent = DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + (*containerd)->netns(), TARNEL_AGENT_PATH, "--socket",
       (*guest)->agent_socket().string(), "--containerd", (*containerd)->socket().string(),
       "--root", (state / "root").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (state / "cni").string()},
      state / "agent.log", "Tarnel guest agent ready");
  ASSERT_TRUE(agent) << agent.error().message();

  AsyncRunner runner;
  auto runtime = daemon::Runtime::create(runner.executor(), (*guest)->vm_root(), "0b5e7c1d");
  runtime->set_address(boost::asio::ip::make_address_v4((*guest)->guest_address()));
  auto created = runner.run(runtime->dispatch(
      api::Request{.method = "volume.create", .params = json{{"name", "refreshed"}}}, nullptr));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["Name"], "refreshed");
  // Nothing was created in this fresh state, so a working refresh answers with an empty array.
  auto listed = runner.run(runtime->list_containers());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, json::array());
}

}  // namespace
}  // namespace tarnel::test
