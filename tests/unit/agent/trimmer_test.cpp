#include "guest-agent/trimmer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Trimmer, StopEndsARunUnderWayAndDropsLaterRequests) {
  test::TempDir dir;
  const auto program = dir / "trim";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  boost::asio::io_context io;
  Trimmer trimmer(io.get_executor(), program);
  trimmer.request();
  io.poll();  // the trim program is running now
  trimmer.stop();
  trimmer.request();
  // A stopping agent must not wait for a trim: once stopped, nothing is left to run.
  const auto begun = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

}  // namespace
}  // namespace tarnel::agent
