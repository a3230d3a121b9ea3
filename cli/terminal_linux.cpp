#include "cli/terminal_platform.hpp"

namespace tarnel::cli {

// A Linux terminal answers the window-size query itself; nothing else knows better.
std::optional<WindowSize> fallback_window_size() { return std::nullopt; }

}  // namespace tarnel::cli
