#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/durable_file.hpp"
#include "common/error.hpp"
#include "guest-agent/containers/logs/log_follower.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent::logs {

// A container's log: `log.json` of JSON-line records in the container's directory, rotated to
// `log.json.1` and `log.json.2` before it would pass 10 MiB, and the live followers of it.
// Safe to use from any thread.
class LogFile {
 public:
  static constexpr std::uint64_t max_file_bytes = 10 * 1024 * 1024;

  // Opens (or starts) `<directory>/log.json`. A record cut short by a crash at the file's end is
  // removed, so that the file holds whole records only.
  static common::Result<std::shared_ptr<LogFile>> open(const std::filesystem::path& directory);

  // Cuts output into records stamped with the stream and the current time, offers each to
  // every follower and appends it to the file. A failed write (a full disk) leaves the file as
  // it was before that record and is reported; later appends try again.
  common::Result<void> append(StdStream stream, std::string_view output);

  // The container's process has ended: followers end once they have taken what they hold.
  void finish();
  // A new process writes to the log.
  void restart();

  // Where a reader starts: the files as they are now, each with the length that belongs to it,
  // oldest first; with `follow`, a follower that gets every record appended after that length.
  struct Snapshot {
    struct Part {
      common::File file;
      std::uint64_t length = 0;
    };
    std::vector<Part> parts;
    std::shared_ptr<LogFollower> follower;
  };
  common::Result<Snapshot> snapshot(const boost::asio::any_io_executor& executor, bool follow);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, common::File file, std::uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}
  common::Result<void> write_line(const std::string& line);
  common::Result<void> rotate();
  void offer(const LogRecord& record);

  std::mutex mutex_;
  const std::filesystem::path path_;
  common::File file_;  // closed after a rotation that could not start a new file
  std::uint64_t size_;
  bool finished_ = false;
  std::vector<std::shared_ptr<LogFollower>> followers_;
};

}  // namespace tarnel::agent::logs
