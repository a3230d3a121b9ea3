/*
 * Checks should_restart against restart policies given as strings.
 */
#include "guest-agent/containers/restart_decision.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent {
namespace {

// "always" restarts unless the container was stopped. "unless-stopped" behaves the same in these
// cases. "on-failure" needs a nonzero exit and, with ":N", fewer than N attempts so far. "no" and
// an empty policy never restart.
TEST(RestartDecision, FollowsThePolicy) {
  struct Case {
    bool stopped;
    std::int64_t exit_code;
    const char* policy;
    std::int64_t attempts;
    bool restarts;
  };
  const Case cases[] = {
      {false, 0, "always", 7, true},
      {true, 1, "always", 0, false},
      {false, 0, "unless-stopped", 0, true},
      {true, 0, "unless-stopped", 0, false},
      {false, 0, "on-failure", 0, false},
      {false, 3, "on-failure", 100, true},
      {false, 3, "on-failure:2", 1, true},
      {false, 3, "on-failure:2", 2, false},
      {false, 0, "on-failure:2", 0, false},
      {false, 137, "no", 0, false},
      {false, 1, "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_restart(c.stopped, c.exit_code, c.policy, c.attempts), c.restarts)
        << c.policy << " stopped=" << c.stopped << " exit=" << c.exit_code
        << " attempts=" << c.attempts;
  }
}

}  // namespace
}  // namespace tarnel::agent
