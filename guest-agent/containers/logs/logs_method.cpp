/*
 * Serves container.logs. It checks tail, finds the container's log and takes a snapshot of its
 * files. When a tail is wanted, it counts their lines to know how many to skip. It then writes
 * every record past the skipped lines and, with follow, the follower's records until they end.
 * Each record goes to the output's out or err by its stream, and the first read or write failure
 * ends the call with that error.
 */
#include "guest-agent/containers/logs/logs_method.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <string>

#include "guest-agent/containers/logs/log_lines.hpp"
#include "guest-agent/rpc/params.hpp"

namespace tarnel::agent::logs {
namespace {

namespace asio = boost::asio;
using common::Result;

asio::awaitable<Result<void>> write_record(Output& output, const LogRecord& record,
                                           bool timestamps) {
  std::string text = timestamps ? record.time + " " + record.log : record.log;
  if (record.stream == StdStream::err) co_return co_await output.err(std::move(text));
  co_return co_await output.out(std::move(text));
}

// Counts raw lines as LogLines yields them, lines that do not decode included, because write_files
// skips the same lines before it decodes any.
Result<std::uint64_t> count_lines(const LogFile::Snapshot& snapshot) {
  std::uint64_t count = 0;
  for (const auto& part : snapshot.parts) {
    LogLines lines(part.file.fd(), part.length);
    for (;;) {
      auto line = lines.next();
      if (!line) return std::unexpected(line.error());
      if (!*line) break;
      ++count;
    }
  }
  return count;
}

// Writes the records of the snapshot's files after the first `skip` lines.
asio::awaitable<Result<void>> write_files(const LogFile::Snapshot& snapshot, std::uint64_t skip,
                                          bool timestamps, Output& output) {
  for (const auto& part : snapshot.parts) {
    LogLines lines(part.file.fd(), part.length);
    for (;;) {
      auto line = lines.next();
      if (!line) co_return std::unexpected(line.error());
      if (!*line) break;
      if (skip > 0) {
        --skip;
        continue;
      }
      // A line that is not a record (a damaged file) is passed over.
      const auto record = decode_log_line(**line);
      if (!record) continue;
      // A failed write to the output stops reading and is returned as it is.
      if (auto written = co_await write_record(output, *record, timestamps); !written) {
        co_return written;
      }
    }
  }
  co_return Result<void>{};
}

// Writes the follower's records until the log finishes.
asio::awaitable<Result<void>> write_followed(LogFollower& follower, bool timestamps,
                                             Output& output) {
  for (;;) {
    auto record = co_await follower.next();
    if (!record) co_return std::unexpected(record.error());
    // No record means the log finished and every queued record was taken; a dropped follower's
    // error ends the call above instead.
    if (!*record) co_return Result<void>{};
    auto written = co_await write_record(output, **record, timestamps);
    if (!written) co_return written;
  }
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> container_logs(LogLookup& lookup, const MethodCall& call) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  // A missing tail is -1: the whole log.
  const std::int64_t tail = options->tail.value_or(-1);
  if (tail < -1 || tail > max_tail) {
    co_return common::fail("tail must be -1 or between 0 and 100000");
  }
  auto log = co_await lookup.find_log(options->id);
  if (!log) co_return std::unexpected(log.error());
  // Subscribing and taking the files' lengths happen at once: every record is either in the
  // files as read or comes through the follower, never both, never neither.
  const auto executor = co_await asio::this_coro::executor;
  auto snapshot = (*log)->snapshot(executor, options->follow);
  if (!snapshot) co_return std::unexpected(snapshot.error());

  std::uint64_t skip = 0;
  if (tail >= 0) {
    auto total = count_lines(*snapshot);
    if (!total) co_return std::unexpected(total.error());
    const auto wanted = static_cast<std::uint64_t>(tail);
    // Example: 250 lines with tail 100 skip 150; tail 300 skips none; tail 0 skips all 250, so
    // only followed records are written.
    skip = *total > wanted ? *total - wanted : 0;
  }
  if (auto written = co_await write_files(*snapshot, skip, options->timestamps, call.output);
      !written) {
    co_return std::unexpected(written.error());
  }
  // The follower is null without follow, and then the call ends after the files.
  if (snapshot->follower) {
    auto followed = co_await write_followed(*snapshot->follower, options->timestamps, call.output);
    if (!followed) co_return std::unexpected(followed.error());
  }
  co_return nlohmann::json();
}

}  // namespace tarnel::agent::logs
