#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "common/log.hpp"

namespace tarnel::test {

// The daemon's log lines written while it is kept: the log goes to standard output, without
// colour so that fields read as name=value.
class LogCapture {
 public:
  LogCapture() {
    ::setenv("NO_COLOR", "1", 1);
    common::log::install();
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }

  // Ends the capture; what was logged.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace tarnel::test
