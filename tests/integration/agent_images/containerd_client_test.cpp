/*
 * Checks the agent's containerd client against a real containerd started by the fixture. The
 * version and revision it reports must both appear in what ctr prints, a namespace can be ensured
 * twice, listed and removed, and connecting to a socket that does not exist fails with a message
 * naming the path.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/namespaces.hpp"
#include "guest-agent/containerd/version.hpp"
#include "tests/support/containerd_fixture.hpp"

namespace tarnel::agent::containerd {
namespace {

TEST(ContainerdClient, ReportsVersionAndManagesNamespaces) {
  auto fixture = test::ContainerdFixture::start();
  ASSERT_TRUE(fixture) << fixture.error().message();
  auto client = Client::connect((*fixture)->socket(), "tarnel");
  ASSERT_TRUE(client) << client.error().message();

  auto reported = version(*client);
  ASSERT_TRUE(reported) << reported.error().message();
  auto ctr = (*fixture)->ctr("default", {"version"});
  ASSERT_TRUE(ctr && ctr->status == 0);
  // ctr prints the revision after "Revision: ", so the client's revision must be found right after
  // that label.
  EXPECT_NE(ctr->stdout_text.find("Revision: " + reported->revision), std::string::npos);
  EXPECT_NE(ctr->stdout_text.find(reported->version), std::string::npos);

  ASSERT_TRUE(namespaces::ensure(*client, "tarnel"));
  ASSERT_TRUE(namespaces::ensure(*client, "tarnel")) << "a second ensure is not an error";
  auto names = namespaces::list(*client);
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "tarnel"), names->end());
  ASSERT_TRUE(namespaces::remove(*client, "tarnel"));
}

TEST(ContainerdClient, ConnectFailsForAMissingSocket) {
  auto client =
      Client::connect("/nonexistent/containerd.sock", "tarnel", std::chrono::milliseconds(200));
  // connect returns an error result rather than throwing, and the message carries the socket path
  // exactly as it was given.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "cannot connect to containerd at /nonexistent/containerd.sock");
}

}  // namespace
}  // namespace tarnel::agent::containerd
