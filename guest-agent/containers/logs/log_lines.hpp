#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::agent::logs {

// The lines of the first `length` bytes of an open file, read in blocks. A line longer than any
// record can be (a damaged file) is skipped; so is a last line without its line feed.
class LogLines {
 public:
  LogLines(int fd, std::uint64_t length) : fd_(fd), remaining_(length) {}

  // The next line without its line feed; nothing at the end.
  common::Result<std::optional<std::string_view>> next();

 private:
  common::Result<bool> fill();

  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace tarnel::agent::logs
