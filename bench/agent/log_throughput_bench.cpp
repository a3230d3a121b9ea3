// Container log throughput: a producer writes 100 MiB of 100-byte lines into a pipe; the log
// writer drains it into a container log while `container.logs` follows that log, and the run
// ends when the follower has written every byte out. The baseline is the same bytes through
// `cat` between two pipes, in the same run. Also reported: reading back what the log files
// keep (`container.logs` without follow, rotation leaves the last 20 to 30 MiB) against the
// same baseline rate.
//
//   bench_log_throughput [ROUNDS] [MIB]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "guest-agent/containers/logs/log_writer.hpp"
#include "guest-agent/containers/logs/logs_method.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnel;
using namespace tarnel::agent;
using Clock = std::chrono::steady_clock;
using common::Result;

// Each line is "line ", an 8-digit number, a space, an 85-digit number and a newline, which is 100
// bytes. So 100 MiB (104857600 bytes) is exactly 1048576 lines, and the final resize only trims
// when `bytes` is not a multiple of 100.
std::string make_lines(std::size_t bytes) {
  std::string data;
  // The loop can run past `bytes` by at most one 100-byte line before its check stops it, so this
  // reserve avoids a reallocation.
  data.reserve(bytes + 100);
  for (int number = 0; data.size() < bytes; ++number) {
    fmt::format_to(std::back_inserter(data), "line {:08} {:085}\n", number, number);
  }
  data.resize(bytes);
  return data;
}

// Writes in pieces of at most 64 KiB and stops at the first error or zero-length write. It closes
// `fd` on every path, and that close is what gives the reader its end-of-file.
void write_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t wrote =
        ::write(fd, data.data() + at, std::min<std::size_t>(data.size() - at, 1 << 16));
    if (wrote <= 0) break;
    at += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: the bytes through `cat`, read to the end.
double through_cat(const std::string& data) {
  asio::io_context io;
  common::SpawnOptions cat;
  cat.argv = {"cat"};
  cat.pipe_stdin = true;
  cat.pipe_stdout = true;
  auto child = common::Child::spawn(io.get_executor(), cat);
  if (!child) return -1;
  // Both pipe ends leave the child's wrappers as plain descriptors; this function closes them
  // itself: `in` through write_all and `out` after reading.
  const int in = child->stdin_pipe().release();
  const int out = child->stdout_pipe().release();
  const auto start = Clock::now();
  // The writer has its own thread because one thread writing all of `data` would block once cat
  // filled the output pipe that nobody was yet reading.
  std::thread producer([&] { write_all(in, data); });
  std::vector<char> block(1 << 16);
  std::size_t read_total = 0;
  for (ssize_t got; (got = ::read(out, block.data(), block.size())) > 0;) read_total += got;
  producer.join();
  // The time is taken before cat is reaped, so process exit is not counted.
  const double elapsed = seconds_since(start);
  ::close(out);
  // The io_context runs only here, and only to reap cat through the child's wait coroutine.
  auto status = asio::co_spawn(io, child->wait(), asio::use_future);
  io.run();
  status.get();
  // A short read makes the round fail with -1 rather than report a time for fewer bytes.
  return read_total == data.size() ? elapsed : -1;
}

// Counts the bytes of both streams and discards the text, so the follower's measured cost includes
// no writing to any real output.
class CountingOutput final : public Output {
 public:
  asio::awaitable<Result<void>> out(std::string text) override {
    bytes += text.size();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> err(std::string text) override {
    co_return co_await out(std::move(text));
  }
  std::size_t bytes = 0;
};

// Answers every id with the same log, so the "c" passed as the id below resolves to it.
class OneLog final : public logs::LogLookup {
 public:
  explicit OneLog(std::shared_ptr<logs::LogFile> log) : log_(std::move(log)) {}
  asio::awaitable<Result<std::shared_ptr<logs::LogFile>>> find_log(std::string_view) override {
    co_return log_;
  }

 private:
  std::shared_ptr<logs::LogFile> log_;
};

asio::awaitable<Result<nlohmann::json>> logs_call(OneLog& lookup, nlohmann::json params,
                                                  Output& output) {
  const MethodCall call{"container.logs", params, output};
  co_return co_await logs::container_logs(lookup, call);
}

asio::awaitable<void> write_then_finish(asio::posix::stream_descriptor& source,
                                        logs::LogFile& log) {
  // copy_to_log returns once the pipe reaches end-of-file, which happens when the producer thread
  // closes its end; only then is the log finished.
  co_await logs::copy_to_log(source, StdStream::out, log);
  log.finish();
}

struct AgentRun {
  double follow_seconds = -1;
  double read_back_seconds = -1;
  std::size_t read_back_bytes = 0;
};

// The producer's bytes through the log writer, taken by a follower of the log; then the log's
// files read back.
AgentRun through_log(const std::string& data) {
  AgentRun run;
  test::TempDir dir;
  auto log = logs::LogFile::open(dir.path());
  if (!log) return run;
  OneLog lookup(*log);
  int fds[2];
  // The read end becomes `source` for the log writer, and the write end goes to the producer
  // thread, which closes it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  asio::io_context io;
  asio::posix::stream_descriptor source(io, fds[0]);
  CountingOutput followed;
  // The clock starts before either coroutine is spawned, so the follow time covers writer,
  // follower and producer together.
  const auto start = Clock::now();
  auto follow = asio::co_spawn(io, logs_call(lookup, {{"id", "c"}, {"follow", true}}, followed),
                               asio::use_future);
  asio::co_spawn(io, write_then_finish(source, **log), asio::use_future);
  std::thread producer([&, in = fds[1]] { write_all(in, data); });
  // Both coroutines run on this thread while the producer writes from another; run() returns only
  // when the follower and the writer have both completed.
  io.run();
  producer.join();
  auto outcome = follow.get();
  if (!outcome) {
    std::fprintf(stderr, "follower: %s\n", outcome.error().message().c_str());
    return run;
  }
  // A follower that delivered a different byte count leaves follow_seconds at -1, which main
  // treats as a failed round.
  if (followed.bytes != data.size()) return run;
  run.follow_seconds = seconds_since(start);

  CountingOutput read_back;
  const auto read_start = Clock::now();
  auto all = asio::co_spawn(io, logs_call(lookup, {{"id", "c"}}, read_back), asio::use_future);
  // run() left the context stopped; without restart() the second run() would return at once and
  // the read-back would never execute.
  io.restart();
  io.run();
  if (!all.get()) return run;
  run.read_back_seconds = seconds_since(read_start);
  // Rotation keeps only part of the log, so this count is normally below data.size() and is
  // reported alongside the time.
  run.read_back_bytes = read_back.bytes;
  return run;
}

// Returns the upper middle for an even count, e.g. the third smallest of four values. Callers
// always pass at least one value, because rounds is at least 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument makes atoi's result below 1, and it is clamped to 1,
  // the same as for MIB.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t mib =
      argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  // The shift turns MiB into bytes: 100 gives 104857600.
  const std::string data = make_lines(mib << 20);
  // Rates use decimal megabytes, so 104857600 bytes count as about 104.9 MB.
  const double megabytes = static_cast<double>(data.size()) / 1e6;
  std::vector<double> cat_seconds, follow_seconds, read_rates;
  for (int round = 1; round <= rounds; ++round) {
    const double cat = through_cat(data);
    const AgentRun agent = through_log(data);
    if (cat <= 0 || agent.follow_seconds <= 0 || agent.read_back_seconds <= 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    cat_seconds.push_back(cat);
    follow_seconds.push_back(agent.follow_seconds);
    // The read rate is kept per round instead of a time, because the number of bytes read back can
    // differ from round to round.
    read_rates.push_back(static_cast<double>(agent.read_back_bytes) / 1e6 /
                         agent.read_back_seconds);
    std::printf("round %d: cat %.3f s, log writer + follower %.3f s, read back %.1f MB in %.3f s\n",
                round, cat, agent.follow_seconds, static_cast<double>(agent.read_back_bytes) / 1e6,
                agent.read_back_seconds);
  }
  const double cat_rate = megabytes / median(cat_seconds);
  const double follow_rate = megabytes / median(follow_seconds);
  const double read_rate = median(read_rates);
  std::printf("%zu MiB of 100-byte lines, %d rounds (medians)\n", mib, rounds);
  std::printf("cat through pipes:          %8.1f MB/s\n", cat_rate);
  // The rate ratio equals the follower's time over cat's: for example, 500 MB/s for cat against
  // 250 MB/s for the follower prints 2.00.
  std::printf("log writer + follow:        %8.1f MB/s, %.2f times cat's time\n", follow_rate,
              cat_rate / follow_rate);
  std::printf("container.logs read-back:   %8.1f MB/s, %.2f times cat's time per byte\n", read_rate,
              cat_rate / read_rate);
  return 0;
}
