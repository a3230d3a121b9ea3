/*
 * Asks before system prune, reading the answer byte by byte straight from the stdin descriptor.
 */
#include "cli/prune_confirmation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "cli/console.hpp"

namespace tarnel::cli {
namespace {

// One line from standard input, without its newline; end of input ends the line.
common::Result<std::string> read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    // One byte per read, so nothing after the newline is taken from stdin; reads cut short by a
    // signal (EINTR) are retried.
    const auto n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::Error::last_os_error());
    // End of input returns what was read so far, so closed input gives an empty answer, which
    // counts as no.
    if (n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

std::string trimmed_lower(std::string text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), is_space));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), is_space).base(), text.end());
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

common::Result<void> confirm_prune() {
  if (::isatty(STDIN_FILENO) == 0) {
    return common::fail("system prune requires --force when stdin is not a terminal");
  }
  auto prompted = write_stderr(
      "Delete stopped containers and unused images? Named volumes will be preserved. [y/N] ");
  if (!prompted) return prompted;
  const auto line = read_line();
  if (!line) return std::unexpected(line.error());
  // Surrounding whitespace and case are ignored: "  YES " trims and lowers to "yes" and is
  // accepted.
  const auto answer = trimmed_lower(*line);
  if (answer == "y" || answer == "yes") return {};
  return common::fail("Prune cancelled");
}

}  // namespace tarnel::cli
