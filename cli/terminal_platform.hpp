#pragma once

#include <optional>

#include "cli/terminal.hpp"

namespace tarnel::cli {

// Asked when the terminal itself cannot tell its size.
std::optional<WindowSize> fallback_window_size();

}  // namespace tarnel::cli
