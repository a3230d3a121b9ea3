#include <chrono>
#include <string>

#include "cli/terminal_platform.hpp"
#include "common/decimal.hpp"
#include "common/process.hpp"

namespace tarnel::cli {
namespace {

constexpr auto tput_time_limit = std::chrono::seconds(2);

std::optional<std::uint16_t> tput_number(const char* capability) {
  common::SpawnOptions tput;
  tput.argv = {"tput", capability};
  tput.pipe_stdout = tput.pipe_stderr = true;
  auto run = common::run_program_blocking(std::move(tput), tput_time_limit);
  if (!run || run->status != 0) return std::nullopt;
  std::string text = run->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto number = common::parse_decimal<std::uint16_t>(text);
  if (!number || *number == 0) return std::nullopt;
  return *number;
}

}  // namespace

// Some macOS terminals (and multiplexers inside them) leave the query unanswered; tput knows
// the size from the terminal description and the environment.
std::optional<WindowSize> fallback_window_size() {
  const auto width = tput_number("cols");
  const auto height = tput_number("lines");
  if (!width || !height) return std::nullopt;
  return WindowSize{.width = *width, .height = *height};
}

}  // namespace tarnel::cli
