/*
 * Tests the container.logs method against a log rotated twice and written by hand in SetUp:
 * log.json.2, log.json.1 and log.json, with two records in each. Collected keeps each text it
 * receives along with its stream, and OneContainer resolves only the reference "web" to the shared
 * LogFile. call runs the method to completion on io_ and returns either the collected events or
 * the error message. On success it also expects a null result.
 */
#include "guest-agent/containers/logs/logs_method.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "common/durable_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent::logs {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;

// What the method wrote, event by event: "out:<text>" or "err:<text>".
class Collected final : public Output {
 public:
  asio::awaitable<Result<void>> out(std::string text) override {
    events.push_back("out:" + text);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> err(std::string text) override {
    events.push_back("err:" + text);
    co_return Result<void>{};
  }
  std::vector<std::string> events;
};

// Resolves only "web"; any other reference fails with the message the method passes on to its
// caller.
class OneContainer final : public LogLookup {
 public:
  explicit OneContainer(std::shared_ptr<LogFile> log) : log_(std::move(log)) {}
  asio::awaitable<Result<std::shared_ptr<LogFile>>> find_log(std::string_view reference) override {
    if (reference != "web") co_return common::fail("No such container: " + std::string(reference));
    co_return log_;
  }

 private:
  std::shared_ptr<LogFile> log_;
};

// Concatenates encoded lines, each already ending in a newline, as they appear in a log file.
std::string lines(const std::vector<LogRecord>& records) {
  std::string text;
  for (const auto& record : records) text += encode_log_line(record);
  return text;
}

// A log rotated twice, written by hand: two records in each file.
class LogsMethod : public ::testing::Test {
 protected:
  // The last record, "f", has no trailing newline, so output need not end in one. LogFile::open
  // runs only after all three files exist.
  void SetUp() override {
    ASSERT_TRUE(common::replace_file(dir_ / "log.json.2", lines({{"a\n", StdStream::out, "T1"},
                                                                 {"b\n", StdStream::err, "T2"}})));
    ASSERT_TRUE(common::replace_file(dir_ / "log.json.1", lines({{"c\n", StdStream::out, "T3"},
                                                                 {"d\n", StdStream::out, "T4"}})));
    ASSERT_TRUE(common::replace_file(
        dir_ / "log.json", lines({{"e\n", StdStream::err, "T5"}, {"f", StdStream::out, "T6"}})));
    auto log = LogFile::open(dir_.path());
    ASSERT_TRUE(log);
    log_ = *log;
  }

  // Runs the method to its end; the collected events, or the error's message as the only entry.
  std::vector<std::string> call(const json& params) {
    Collected output;
    OneContainer lookup(log_);
    // restart is needed because earlier calls in a loop have already run io_ to completion.
    auto outcome = asio::co_spawn(io_, run(lookup, params, output), asio::use_future);
    io_.restart();
    io_.run();
    auto result = outcome.get();
    if (!result) return {"error:" + result.error().message()};
    EXPECT_TRUE(result->is_null());
    return output.events;
  }

  static asio::awaitable<Result<json>> run(LogLookup& lookup, json params, Output& output) {
    const MethodCall call{"container.logs", params, output};
    co_return co_await container_logs(lookup, call);
  }

  test::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<LogFile> log_;
};

// tail counts records from the end across files, so 3 reaches back into log.json.1 for d. -1, or
// any count up to 100000 beyond the six records, gives them all, and 0 gives none. timestamps puts
// each record's time and a space before its text. Out-of-range tails and unknown containers come
// back as errors.
TEST_F(LogsMethod, ReadsTheFilesOldestFirst) {
  using Events = std::vector<std::string>;
  struct Case {
    json params;
    Events events;
  };
  const std::vector<Case> cases{
      {{{"id", "web"}}, {"out:a\n", "err:b\n", "out:c\n", "out:d\n", "err:e\n", "out:f"}},
      {{{"id", "web"}, {"tail", -1}},
       {"out:a\n", "err:b\n", "out:c\n", "out:d\n", "err:e\n", "out:f"}},
      {{{"id", "web"}, {"tail", 3}}, {"out:d\n", "err:e\n", "out:f"}},
      {{{"id", "web"}, {"tail", 100'000}},
       {"out:a\n", "err:b\n", "out:c\n", "out:d\n", "err:e\n", "out:f"}},
      {{{"id", "web"}, {"tail", 0}}, {}},
      {{{"id", "web"}, {"tail", 2}, {"timestamps", true}}, {"err:T5 e\n", "out:T6 f"}},
      {{{"id", "web"}, {"tail", -2}}, {"error:tail must be -1 or between 0 and 100000"}},
      {{{"id", "web"}, {"tail", 100'001}}, {"error:tail must be -1 or between 0 and 100000"}},
      {{{"id", "db"}}, {"error:No such container: db"}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.params), c.events) << c.params.dump();
}

// With follow set, the method first sends the last record and then waits for appends. The loop
// runs handlers one at a time until that first event appears, so the appends below come after the
// files were read.
TEST_F(LogsMethod, FollowGoesOnUntilTheProcessEnds) {
  Collected output;
  OneContainer lookup(log_);
  const json params{{"id", "web"}, {"tail", 1}, {"follow", true}};
  auto outcome = asio::co_spawn(io_, run(lookup, params, output), asio::use_future);
  // Until the method has read the files and waits for new records.
  while (output.events.empty() && io_.run_one() > 0) {
  }
  EXPECT_EQ(output.events, std::vector<std::string>{"out:f"});
  ASSERT_TRUE(log_->append(StdStream::out, "g\nh\n"));
  ASSERT_TRUE(log_->append(StdStream::err, "i\n"));
  // finish ends the follow, so io_.run returns and the future resolves. The two-line append
  // arrives as a single event.
  log_->finish();
  io_.restart();
  io_.run();
  ASSERT_TRUE(outcome.get());
  EXPECT_EQ(output.events, (std::vector<std::string>{"out:f", "out:g\nh\n", "err:i\n"}));
}

}  // namespace
}  // namespace tarnel::agent::logs
