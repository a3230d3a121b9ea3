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

TEST(Trimmer, RequestsDuringARunAddOneRunAfterIt) {
  test::TempDir dir;
  const auto program = dir / "trim";
  const auto runs = dir / "runs";
  std::ofstream(program) << "#!/bin/sh\necho run >> '" << runs.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const auto count_runs = [&runs] {
    std::ifstream in(runs);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  };
  boost::asio::io_context io;
  Trimmer trimmer(io.get_executor(), program);

  // The first request starts a run; the two made before it ends come down to one more run,
  // which covers space freed after the first one passed.
  for (int i = 0; i < 3; ++i) trimmer.request();
  io.run();
  EXPECT_EQ(count_runs(), 2u);

  // With nothing running, a request runs once more.
  trimmer.request();
  io.restart();
  io.run();
  EXPECT_EQ(count_runs(), 3u);
}

}  // namespace
}  // namespace tarnel::agent
