#include "daemon/runtime/control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address_v4;

// What OpenSSH adds to the path while it binds the master's socket.
constexpr std::size_t ssh_suffix = 17;
// A socket path's limit on macOS, its terminating NUL included.
constexpr std::size_t socket_path_limit = 104;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(ControlSocket, TheDirectoryIsMadePrivateAndKeptSo) {
  test::TempDir base;
  const auto made = control_socket_directory(base.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, base / ("tarnel-" + std::to_string(::geteuid())));
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_EQ(control_socket_directory(base.path()).value(), *made);
}

// Anyone who may enter it could put a socket of theirs where calls look for the master.
TEST(ControlSocket, ADirectoryOthersCouldUseIsRefused) {
  test::TempDir base;
  const auto name = "tarnel-" + std::to_string(::geteuid());
  fs::create_directory(base / name);
  ::chmod((base / name).c_str(), 0755);
  EXPECT_FALSE(control_socket_directory(base.path()));

  fs::remove(base / name);
  fs::create_directory(base / "elsewhere");
  ::chmod((base / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(base / "elsewhere", base / name);
  const auto linked = control_socket_directory(base.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            (base / name).string() + " is not a directory private to this user");
}

// However long the VM root (it holds the user's name on macOS), the path OpenSSH binds fits;
// each VM root and guest address has its own.
TEST(ControlSocket, ThePathFitsWhateverTheVmRootAndIsItsOwn) {
  const fs::path directory = "/tmp/tarnel-4294967295";
  const fs::path long_root = "/Users/" + std::string(200, 'u') + "/Library/Tarnel/vms";
  std::set<fs::path> paths;
  for (const fs::path& root : {long_root, fs::path("/vms/a"), fs::path("/vms/b")}) {
    for (const char* guest : {"192.168.64.2", "192.168.255.254"}) {
      const auto path = control_socket(directory, root, make_address_v4(guest));
      EXPECT_EQ(path.parent_path(), directory);
      EXPECT_LT(path.native().size() + ssh_suffix, socket_path_limit) << path;
      EXPECT_EQ(path, control_socket(directory, root, make_address_v4(guest)));
      paths.insert(path);
    }
  }
  EXPECT_EQ(paths.size(), 6u);
}

}  // namespace
}  // namespace tarnel::daemon
