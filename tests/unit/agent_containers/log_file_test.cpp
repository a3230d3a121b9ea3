/*
 * Exercises the container log path: output is cut into records of at most 8192 bytes, times and
 * JSON lines are formatted, records are appended to log.json with rotation into two older files,
 * and a torn tail or a failed write is recovered from. It also covers followers fed through
 * bounded queues, and process pipes drained into the log by copy_to_log. records_in reads a file
 * back as decoded records so each test can compare what reached disk. FileSizeLimit lowers
 * RLIMIT_FSIZE for one scope so that writes fail part way, as on a full disk. The asio tests run
 * their io_context to completion before checking results.
 */
#include "guest-agent/containers/logs/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/durable_file.hpp"
#include "guest-agent/containers/logs/log_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent::logs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Splits the file at newlines and decodes each line. A line that does not decode fails an
// expectation and is skipped, so the vector holds only decoded records. An unreadable file gives
// an empty vector after a failed expectation.
std::vector<LogRecord> records_in(const fs::path& path) {
  auto text = common::read_file(path);
  EXPECT_TRUE(text) << path;
  std::vector<LogRecord> records;
  if (!text) return records;
  // A file must end on a newline; a fragment after the last one means a record was written only in
  // part.
  EXPECT_TRUE(text->empty() || text->back() == '\n') << path << " ends inside a record";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const auto record = decode_log_line(rest.substr(0, newline));
    EXPECT_TRUE(record) << "not a record: " << rest.substr(0, std::min<std::size_t>(newline, 80));
    if (record) records.push_back(*record);
    // With no newline left, the whole rest is consumed, so the loop ends even when the last line
    // has no newline.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }
  return records;
}

// Keeps only each record's log text, in file order, for comparing against expected output.
std::vector<std::string> texts(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.log);
  return out;
}

// Each case lists the sizes of the pieces cut_records returns, and joining them must give back the
// input byte for byte. Newlines do not cut, so "lines" is one 13-byte piece. 20,001 bytes become
// 8192 + 8192 + 3617. A three-byte character that would straddle byte 8192 moves the cut back to
// 8191. Bytes that are not UTF-8 form no character to keep together, so the cut stays at 8192.
TEST(LogRecords, CutAt8192Bytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases{
      {"lines", "one\ntwo\nthree", {13}},
      {"exactly one record", std::string(8192, 'a'), {8192}},
      {"long output", std::string(20'000, 'a') + "\n", {8192, 8192, 3617}},
      {"character across the limit", std::string(8191, 'a') + euro, {8191, 3}},
      {"not UTF-8 at the limit", std::string(8190, 'a') + std::string(6, '\x80'), {8192, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto piece : cut_records(c.output)) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(joined, c.output) << c.name;
  }
}

TEST(LogRecords, TimesAndLines) {
  using namespace std::chrono;
  // A fixed instant. Fractional seconds are printed with trailing zeros dropped (123,400,000 ns
  // gives .1234), are left out when zero, and go down to single nanoseconds.
  const sys_seconds second = sys_days(2026y / December / 13) + 7h + 12min + 22s;
  EXPECT_EQ(log_time(second), "2026-12-13T07:12:22Z");
  EXPECT_EQ(log_time(second + 123'400'000ns), "2026-12-13T07:12:22.1234Z");
  EXPECT_EQ(log_time(second + 1ns), "2026-12-13T07:12:22.000000001Z");

  // The quotes and the newline must be escaped in the JSON line, and the err stream is written as
  // stderr.
  const LogRecord record{"a \"quoted\"\n", StdStream::err, "2026-12-13T07:12:22Z"};
  const std::string line = encode_log_line(record);
  EXPECT_EQ(line,
            "{\"log\":\"a \\\"quoted\\\"\\n\",\"stream\":\"stderr\",\"time\":"
            "\"2026-12-13T07:12:22Z\"}\n");
  // decode_log_line takes a line without its newline, so the last byte is dropped first.
  const auto decoded = decode_log_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->log, record.log);
  EXPECT_EQ(decoded->stream, StdStream::err);
  // Bytes that are not UTF-8 cannot be JSON text: they are replaced, not lost with the record.
  EXPECT_EQ(decode_log_line(encode_log_line({"a\xFF", StdStream::out, "t"}))->log, "a\xEF\xBF\xBD");
  // An unknown stream name and a truncated line both fail to decode.
  EXPECT_FALSE(decode_log_line("{\"log\":\"x\",\"stream\":\"stdin\",\"time\":\"t\"}"));
  EXPECT_FALSE(decode_log_line("{\"log\":\"x\",\"str"));
}

// Each record is just over 8000 bytes, so a 10 MiB file fills after some 1300 appends. A rotation
// is seen when the current file shrinks after an append. first_of_file holds the number of the
// first record in each file, with 0 for the first file.
TEST(LogFile, RotatesBeforePassing10MiB) {
  test::TempDir dir;
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  // Numbered records of about 8 KiB: a file holds some 1300 of them.
  auto record_text = [](int number) {
    return std::to_string(number) + std::string(8000, 'x') + "\n";
  };
  const fs::path current = dir / "log.json";
  const fs::path first = dir / "log.json.1";
  const fs::path second = dir / "log.json.2";
  int written = 0;
  int rotations = 0;
  std::vector<int> first_of_file{0};
  // The first rotation creates log.json.1, the second log.json.2, and the third pushes the oldest
  // file's contents out.
  while (rotations < 3) {
    const bool had_first = fs::exists(first);
    const auto before = fs::file_size(current);
    ASSERT_TRUE((*log)->append(StdStream::out, record_text(written)));
    ++written;
    // Appends only grow the file, so a smaller size can only come from a rotation.
    if (fs::file_size(current) < before) {
      ++rotations;
      first_of_file.push_back(written - 1);
      // The file was full: the record that went to the new file would have made it pass the
      // limit, and the file before it stays within it.
      EXPECT_LE(fs::file_size(first), LogFile::max_file_bytes);
      EXPECT_GT(fs::file_size(first) + fs::file_size(current), LogFile::max_file_bytes);
      // log.json.1 can exist before this append only if an earlier rotation made it.
      EXPECT_EQ(had_first, rotations > 1);
    }
    // Checked after every append, whether or not it rotated.
    ASSERT_LE(fs::file_size(current), LogFile::max_file_bytes);
  }
  // Three rotations: the oldest file is gone, the other two moved down in order.
  const auto older = records_in(second);
  const auto newer = records_in(first);
  const auto latest = records_in(current);
  ASSERT_FALSE(older.empty());
  // After three rotations log.json.2 holds the second file written and log.json.1 the third. Their
  // first and last records are therefore bounded by the numbers saved at rotations 1, 2 and 3.
  EXPECT_EQ(older.front().log, record_text(first_of_file[1]));
  EXPECT_EQ(older.back().log, record_text(first_of_file[2] - 1));
  EXPECT_EQ(newer.front().log, record_text(first_of_file[2]));
  EXPECT_EQ(newer.back().log, record_text(first_of_file[3] - 1));
  // The last append was the one that rotated, so the new file holds only that record.
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest.front().log, record_text(written - 1));
  EXPECT_FALSE(fs::exists(dir / "log.json.3"));
}

// The log.json written here ends inside a record. Opening must drop that partial tail, so the next
// append starts on a fresh line and both whole records decode.
TEST(LogFile, RemovesARecordCutShortByACrash) {
  test::TempDir dir;
  const std::string whole = encode_log_line({"kept\n", StdStream::out, "t"});
  ASSERT_TRUE(common::replace_file(dir / "log.json", whole + "{\"log\":\"cut sh"));
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->append(StdStream::err, "next\n"));
  EXPECT_EQ(texts(records_in(dir / "log.json")), (std::vector<std::string>{"kept\n", "next\n"}));
}

// The process may write only this far into files, as on a full disk: writes past it fail, the
// one that crosses it is cut short.
class FileSizeLimit {
 public:
  // Saves the current limits and SIGXFSZ disposition, then ignores SIGXFSZ so that passing the
  // limit makes write fail instead of ending the process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Puts back the saved limits, then the previous SIGXFSZ disposition.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  // Both the soft and the hard limit, as they were before the constructor changed them.
  rlimit saved_{};
  void (*previous_signal_)(int) = nullptr;
};

// Two 5002-byte records plus their JSON wrapping fit under 12,000 bytes; a third would pass the
// limit.
TEST(LogFile, AFailedWriteLeavesWholeRecordsAndWritingGoesOn) {
  test::TempDir dir;
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  const std::string line(5000, 'a');
  {
    FileSizeLimit full(12'000);
    EXPECT_TRUE((*log)->append(StdStream::out, line + "1\n"));
    EXPECT_TRUE((*log)->append(StdStream::out, line + "2\n"));
    // The third record crosses the limit part way.
    const auto failed = (*log)->append(StdStream::out, line + "3\n");
    ASSERT_FALSE(failed);
    // The error message names the file that could not be written.
    EXPECT_NE(failed.error().message().find("log.json"), std::string::npos);
    // The partial third record is not left behind: the file still ends after the second whole
    // record.
    EXPECT_EQ(records_in(dir / "log.json").size(), 2u);
  }
  // Room again: the log goes on after the last whole record.
  ASSERT_TRUE((*log)->append(StdStream::out, line + "4\n"));
  EXPECT_EQ(texts(records_in(dir / "log.json")),
            (std::vector<std::string>{line + "1\n", line + "2\n", line + "4\n"}));
}

// Both followers are taken before any writes. The test relies on a queue of 64 records: the slow
// follower is not drained until the end, so it holds 64 and loses the rest with an error.
TEST(LogFile, FollowersTakeRecordsWithoutHoldingUpTheWriter) {
  test::TempDir dir;
  asio::io_context io;
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  auto keeping_up = (*log)->snapshot(io.get_executor(), true);
  auto slow = (*log)->snapshot(io.get_executor(), true);
  ASSERT_TRUE(keeping_up && slow);

  // Runs a coroutine that takes up to limit records from a follower. It returns them with how it
  // stopped: the error message, "ended" when next yields an empty value, or nothing when the limit
  // was reached. restart is needed because earlier runs have already returned.
  auto drain = [&](LogFollower& follower, std::size_t limit) {
    std::vector<std::string> taken;
    std::string end;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (taken.size() < limit) {
            auto record = co_await follower.next();
            if (!record) {
              end = record.error().message();
              co_return;
            }
            if (!*record) {
              end = "ended";
              co_return;
            }
            taken.push_back((*record)->log);
          }
        },
        asio::detached);
    io.restart();
    io.run();
    return std::pair(taken, end);
  };

  // 64 appends fill both followers' queues; only one of them is drained here.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*log)->append(StdStream::out, std::to_string(i)));
  EXPECT_EQ(drain(*keeping_up->follower, 64).first.size(), 64u);
  // A 65th record finds the slow follower's queue full: it is dropped, the writer goes on.
  ASSERT_TRUE((*log)->append(StdStream::out, "64"));
  ASSERT_TRUE((*log)->append(StdStream::out, "65"));
  (*log)->finish();

  // The slow follower yields its 64 queued records and then the overflow error, never records 64
  // and 65.
  const auto [slow_taken, slow_end] = drain(*slow->follower, 1000);
  EXPECT_EQ(slow_taken.size(), 64u);
  EXPECT_EQ(slow_end, "log consumer cannot keep up");
  const auto [rest, rest_end] = drain(*keeping_up->follower, 1000);
  EXPECT_EQ(rest, (std::vector<std::string>{"64", "65"}));
  EXPECT_EQ(rest_end, "ended");
  // Following a finished log ends at once.
  auto late = (*log)->snapshot(io.get_executor(), true);
  ASSERT_TRUE(late);
  // A snapshot of a finished log ends at once. All 66 records are still in the file, including
  // those the slow follower lost.
  EXPECT_EQ(drain(*late->follower, 1000).second, "ended");
  EXPECT_EQ(records_in(dir / "log.json").size(), 66u);
}

// Records each published chunk as stream:bytes;. On the first publish only it runs after_first,
// which std::exchange clears before the call so it cannot run again.
class TapCopy final : public OutputTap {
 public:
  asio::awaitable<void> publish(StdStream stream, std::string_view bytes) override {
    copied += std::string(stream_name(stream)) + ":" + std::string(bytes) + ";";
    if (after_first) std::exchange(after_first, nullptr)();
    co_return;
  }
  std::string copied;
  std::function<void()> after_first;
};

// Owns both ends of a pipe. Ends that are handed off or closed are set to -1, so the destructor
// closes only the ends it still owns.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() { ::close(std::exchange(fds[1], -1)); }
  int take_reader() { return std::exchange(fds[0], -1); }
  int fds[2] = {-1, -1};
};

// The stdout pipe first holds an incomplete two-byte character. Once the tap has seen the first
// read, after_first writes the rest and closes the writer, so the character is split across two
// reads. The log keeps it whole by ending the first record before the lead byte, while the tap
// gets the bytes exactly as they were read.
TEST(LogWriter, DrainsBothStreamsIntoRecordsAndTheTap) {
  test::TempDir dir;
  asio::io_context io;
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  Pipe out;
  Pipe err;
  asio::posix::stream_descriptor out_reader(io, out.take_reader());
  asio::posix::stream_descriptor err_reader(io, err.take_reader());
  TapCopy tap;
  // A character split over two reads is kept whole.
  out.write("caf\xC3");
  tap.after_first = [&] {
    out.write("\xA9\nbye\n");
    out.close_writer();
  };
  err.write("oops\n");
  err.close_writer();
  // Only stdout is copied to a tap. Each copy ends when its pipe's writer closes, and then io.run
  // returns.
  asio::co_spawn(io, copy_to_log(out_reader, StdStream::out, **log, &tap), asio::detached);
  asio::co_spawn(io, copy_to_log(err_reader, StdStream::err, **log), asio::detached);
  io.run();
  std::vector<std::string> out_texts;
  std::vector<std::string> err_texts;
  for (const auto& record : records_in(dir / "log.json")) {
    (record.stream == StdStream::out ? out_texts : err_texts).push_back(record.log);
  }
  EXPECT_EQ(out_texts, (std::vector<std::string>{"caf", "\xC3\xA9\nbye\n"}));
  EXPECT_EQ(err_texts, (std::vector<std::string>{"oops\n"}));
  EXPECT_EQ(tap.copied, "stdout:caf\xC3;stdout:\xA9\nbye\n;");
}

// With files capped at 20,000 bytes, about 200 KB goes into the pipe from another thread.
// copy_to_log must keep reading after writes fail, or the producer blocks and join never returns.
TEST(LogWriter, KeepsDrainingWhenTheLogCannotBeWritten) {
  test::TempDir dir;
  asio::io_context io;
  auto log = LogFile::open(dir.path());
  ASSERT_TRUE(log);
  Pipe out;
  asio::posix::stream_descriptor reader(io, out.take_reader());
  FileSizeLimit full(20'000);
  // More than the pipe holds: a writer that stopped reading would leave this thread blocked.
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) out.write(std::to_string(i) + std::string(2000, 'z') + "\n");
    out.close_writer();
  });
  asio::co_spawn(io, copy_to_log(reader, StdStream::out, **log), asio::detached);
  io.run();
  producer.join();
  const auto kept = records_in(dir / "log.json");
  EXPECT_FALSE(kept.empty());
  // Records written before the limit remain, and the file never grows past it.
  EXPECT_LE(fs::file_size(dir / "log.json"), 20'000u);
}

}  // namespace
}  // namespace tarnel::agent::logs
