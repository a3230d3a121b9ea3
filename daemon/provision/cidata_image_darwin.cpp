// macOS writes the seed image with its own hdiutil.
#include <chrono>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "daemon/provision/seed_iso.hpp"

namespace tarnel::daemon {

boost::asio::awaitable<common::Result<void>> write_cidata_image(
    std::filesystem::path seed_directory, std::filesystem::path output) {
  // Named: g++ 12 cannot keep a braced list alive across co_await.
  std::vector<std::string> argv{"/usr/bin/hdiutil",     "makehybrid", "-iso", "-joliet",
                                "-default-volume-name", "cidata",     "-o",   output.string(),
                                seed_directory.string()};
  auto completed = co_await common::run_program(std::move(argv), std::chrono::minutes(2));
  if (!completed) co_return std::unexpected(completed.error());
  if (completed->status != 0) {
    co_return common::fail("cannot create NoCloud ISO: " +
                           common::utf8_lossy(completed->stderr_text));
  }
  co_return common::Result<void>();
}

}  // namespace tarnel::daemon
