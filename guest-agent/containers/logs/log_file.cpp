/*
 * Keeps a container's output as line records in log.json, rotated into log.json.1 and log.json.2
 * when a write would pass max_file_bytes, and gives readers a snapshot of the files plus an
 * optional follower for new records. open() cuts off any partial record at the end, and write_line
 * takes back a failed write, keeping the current file ending at a record boundary. append, finish,
 * restart and snapshot hold mutex_; offer and write_line run under it. finish ends and drops every
 * follower, and until restart a follow snapshot gets a follower that has already ended.
 */
#include "guest-agent/containers/logs/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>

namespace tarnel::agent::logs {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::File;
using common::Result;

// "log.json" with generation 1 gives "log.json.1".
fs::path rotated(const fs::path& path, int generation) {
  return fs::path(path.string() + "." + std::to_string(generation));
}

Result<File> open_for_append(const fs::path& path) {
  File file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(Error::last_os_error("opening " + path.string()));
  return file;
}

Result<std::uint64_t> size_of(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(Error::last_os_error("reading the size of " + path.string()));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// The length of the whole records at the start of the file: up to and including its last line
// feed.
Result<std::uint64_t> whole_records_length(const fs::path& path, std::uint64_t size) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(Error::last_os_error("opening " + path.string()));
  // Scans backwards 64 KiB at a time: for a 100 KiB file, bytes 36 KiB to 100 KiB first, then 0 to
  // 36 KiB.
  std::array<char, 64 * 1024> block{};
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t start = end > block.size() ? end - block.size() : 0;
    const ssize_t got = ::pread(file.fd(), block.data(), end - start, static_cast<off_t>(start));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error("reading " + path.string()));
    }
    if (static_cast<std::uint64_t>(got) != end - start) break;  // the file shrank: keep what is
    const auto* last = std::find(std::make_reverse_iterator(block.data() + got),
                                 std::make_reverse_iterator(block.data()), '\n')
                           .base();
    // last points just past the final line feed, so the length includes it: "a\nbc" gives 2; a
    // file with no line feed gives 0.
    if (last != block.data()) return start + static_cast<std::uint64_t>(last - block.data());
    end = start;
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<LogFile>> LogFile::open(const fs::path& directory) {
  fs::path path = directory / "log.json";
  auto file = open_for_append(path);
  if (!file) return std::unexpected(file.error());
  auto size = size_of(file->fd(), path);
  if (!size) return std::unexpected(size.error());
  auto whole = whole_records_length(path, *size);
  if (!whole) return std::unexpected(whole.error());
  // Truncates only when bytes follow the last line feed; the log then counts its size from that
  // length.
  if (*whole != *size && ::ftruncate(file->fd(), static_cast<off_t>(*whole)) != 0) {
    return std::unexpected(Error::last_os_error("truncating " + path.string()));
  }
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), std::move(*file), *whole));
}

Result<void> LogFile::append(StdStream stream, std::string_view output) {
  // One timestamp for every record cut from this chunk of output.
  const std::string time = log_time(std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  Result<void> outcome;
  // Each piece goes to the followers before it is written, so they see it even if the write fails;
  // later pieces are still tried, and the first failure is the one returned.
  for (const std::string_view piece : cut_records(output)) {
    LogRecord record{std::string(piece), stream, time};
    const std::string line = encode_log_line(record);
    offer(record);
    auto written = write_line(line);
    if (!written && outcome) outcome = std::move(written);
  }
  return outcome;
}

Result<void> LogFile::write_line(const std::string& line) {
  // Rotation needs size_ above zero, so a record alone over the limit is still written into an
  // empty file.
  if (file_ && size_ > 0 && size_ + line.size() > max_file_bytes) {
    if (auto rotated_ok = rotate(); !rotated_ok) return rotated_ok;
  }
  if (!file_) {
    // The last rotation could not start a new file; it may be possible now.
    auto reopened = open_for_append(path_);
    if (!reopened) return std::unexpected(reopened.error());
    file_ = std::move(*reopened);
    size_ = 0;
  }
  auto written = common::write_all(file_.fd(), std::as_bytes(std::span(line)));
  if (!written) {
    // A write cut short leaves part of a record behind: take it back, so that the file ends
    // with a whole record.
    (void)!::ftruncate(file_.fd(), static_cast<off_t>(size_));
    return std::unexpected(Error("writing " + path_.string() + ": " + written.error().message()));
  }
  // size_ counts what this object wrote, which snapshot uses in place of the file's size on disk.
  size_ += line.size();
  return {};
}

// Order: .2 removed, .1 renamed to .2 (a missing .1 is fine), the current file renamed to .1, then
// a fresh file. If that fresh open fails, file_ stays closed and write_line reopens it on its next
// call.
Result<void> LogFile::rotate() {
  std::error_code error;
  fs::remove(rotated(path_, 2), error);
  if (error) return std::unexpected(Error("removing " + rotated(path_, 2).string(), error));
  fs::rename(rotated(path_, 1), rotated(path_, 2), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error("rotating " + rotated(path_, 1).string(), error));
  }
  fs::rename(path_, rotated(path_, 1), error);
  if (error) return std::unexpected(Error("rotating " + path_.string(), error));
  file_.close();
  auto fresh = open_for_append(path_);
  if (!fresh) return std::unexpected(fresh.error());
  file_ = std::move(*fresh);
  size_ = 0;
  return {};
}

void LogFile::offer(const LogRecord& record) {
  // A follower whose offer returns false is dropped from the list.
  std::erase_if(followers_, [&](const std::shared_ptr<LogFollower>& follower) {
    return !follower->offer(record);
  });
}

void LogFile::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  for (const auto& follower : followers_) follower->end();
  followers_.clear();
}

void LogFile::restart() {
  std::lock_guard lock(mutex_);
  finished_ = false;
}

Result<LogFile::Snapshot> LogFile::snapshot(const boost::asio::any_io_executor& executor,
                                            bool follow) {
  std::lock_guard lock(mutex_);
  Snapshot snapshot;
  // Oldest first, so reading the parts in order gives the output in time order; a file that does
  // not exist is skipped.
  for (const fs::path& path : {rotated(path_, 2), rotated(path_, 1), path_}) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      if (errno == ENOENT) continue;
      return std::unexpected(Error::last_os_error("opening " + path.string()));
    }
    std::uint64_t length = 0;
    // For the current file the length is size_, read under the lock, so the reader stops at the
    // last whole record; the same lock keeps a new follower from missing records between the
    // snapshot and its registration.
    if (path == path_ && file_) {
      length = size_;
    } else {
      auto size = size_of(file.fd(), path);
      if (!size) return std::unexpected(size.error());
      length = *size;
    }
    snapshot.parts.push_back({std::move(file), length});
  }
  if (follow) {
    snapshot.follower = std::make_shared<LogFollower>(executor);
    if (finished_) {
      snapshot.follower->end();
    } else {
      followers_.push_back(snapshot.follower);
    }
  }
  return snapshot;
}

}  // namespace tarnel::agent::logs
