#include <gtest/gtest.h>

#include "daemon/control/server.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::control {
namespace {

namespace fs = std::filesystem;

// The socket path is the VM root plus "/tarneld.sock" (13 bytes); it must stay under the 104
// bytes of a macOS socket address even where the host allows more.
TEST(ControlServerBinding, SocketPathsMustFitAMacSocketAddress) {
  test::AsyncRunner runner;
  test::TempDir dir;
  const auto root_of_length = [&](std::size_t length) {
    auto root = dir.path() / std::string(length - dir.path().native().size() - 1, 'r');
    fs::create_directories(root);
    return root;
  };
  struct Case {
    fs::path root;
    const char* error;  // nullptr: binds
  } cases[] = {
      {root_of_length(103 - 13), nullptr},
      {root_of_length(104 - 13), "path must be shorter than SUN_LEN"},
      // Cut at its NUL byte, the path would name the existing directory dir/a.
      {fs::path(root_of_length(40).native() + std::string("\0b", 2)),
       "paths must not contain interior null bytes"},
  };
  for (const auto& c : cases) {
    auto server = Server::bind(runner.executor(), c.root, Watch<api::Metrics>{}, nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(server) << server.error().message();
    } else {
      ASSERT_FALSE(server) << c.root;
      EXPECT_EQ(server.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnel::daemon::control
