#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace tarnel::cli {

struct WindowSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

bool stdin_is_terminal();

// The size of the controlling terminal (or of standard output without one); nothing when it
// does not tell.
std::optional<WindowSize> window_size();

// The terminal in raw mode for as long as this lives; the settings found are put back on
// destruction, whichever way the owner leaves.
class RawMode {
 public:
  // Standard input when it is a terminal, else the controlling terminal.
  static common::Result<RawMode> enable();

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  RawMode(int fd, bool owns_fd, const termios& saved) : fd_(fd), owns_fd_(owns_fd), saved_(saved) {}

  int fd_;
  bool owns_fd_;
  termios saved_;
};

}  // namespace tarnel::cli
