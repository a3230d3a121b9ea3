/*
 * Tests accept_next and raise_descriptor_limit under a lowered RLIMIT_NOFILE. The first test runs
 * a coroutine that accepts and greets clients and then uses up every free descriptor. It checks
 * that no client is served while none are free, that the waiting client is greeted once they are
 * freed, and that closing the acceptor ends the coroutine. LoweredDescriptorLimit puts back the
 * saved limit when destroyed, so later tests run under the original limit.
 */
#include "common/accept.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "common/descriptor_limit.hpp"
#include "common/durable_file.hpp"

namespace tarnel::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Lowers the soft descriptor limit for one test and puts the old one back.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  static rlim_t soft() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
  }

 private:
  rlimit saved_{};
};

// Counts the entries in /proc/self/fd; the test sets the soft limit 32 above this count, leaving a
// small known headroom.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// Says hello to every client it takes, until its acceptor closes.
asio::awaitable<void> greet_clients(tcp::acceptor& acceptor, int& served) {
  // The loop ends only when accept_next yields an empty result, which the test causes by closing
  // the acceptor; served counts the clients that were greeted.
  for (;;) {
    auto client = co_await accept_next(acceptor, "test", "test listener");
    if (!client) co_return;
    ++served;
    co_await asio::async_write(*client, asio::buffer(std::string("hello\n")),
                               asio::as_tuple(asio::use_awaitable));
  }
}

TEST(AcceptNext, RunningOutOfDescriptorsDelaysAClientInsteadOfEndingTheListener) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int served = 0;
  asio::co_spawn(io, greet_clients(acceptor, served), asio::detached);

  // The client connects before the fillers are opened, so its own socket still gets a descriptor.
  LoweredDescriptorLimit limit(open_descriptors() + 32);
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // Every descriptor left is taken, so the listener's accept fails for want of one.
  std::vector<File> fillers;
  // Opens /dev/null until open fails, taking every remaining descriptor; each File closes its
  // descriptor when fillers is cleared.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.emplace_back(fd);
  }
  // The 300 ms give the listener time to try an accept and fail; served must stay 0 while the
  // coroutine keeps waiting.
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(served, 0);

  fillers.clear();
  std::string greeting;
  // The handler stops the io_context once a line arrives, so run_for returns early instead of
  // waiting the full 3 seconds.
  asio::async_read_until(client, asio::dynamic_buffer(greeting), '\n',
                         [&io](boost::system::error_code, std::size_t) { io.stop(); });
  io.run_for(std::chrono::seconds(3));
  EXPECT_EQ(served, 1);
  EXPECT_EQ(greeting, "hello\n");

  // Closing the acceptor is the one way out.
  io.restart();
  acceptor.close();
  io.run_for(std::chrono::milliseconds(500));
  // The context stops by itself only once no work is left, that is, after the coroutine has
  // returned because the acceptor closed.
  EXPECT_TRUE(io.stopped());
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The expected result is the hard limit read before lowering, because lowering changes only the
  // soft limit.
  LoweredDescriptorLimit lowered(64);
  ASSERT_EQ(LoweredDescriptorLimit::soft(), 64u);
  raise_descriptor_limit();
  EXPECT_EQ(LoweredDescriptorLimit::soft(), limit.rlim_max);
}

}  // namespace
}  // namespace tarnel::common
