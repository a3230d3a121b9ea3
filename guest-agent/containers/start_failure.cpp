/*
 * Picks an exit status from a start failure's message by case-sensitive substring search.
 */
#include "guest-agent/containers/start_failure.hpp"

namespace tarnel::agent {

int start_failure_status(std::string_view message, std::string_view program, int otherwise) {
  // An empty program never matches, since every message holds the empty string; 126 needs no
  // program named.
  const bool names_program = !program.empty() && message.find(program) != std::string_view::npos;
  if (names_program && (message.find("executable file not found") != std::string_view::npos ||
                        message.find("no such file or directory") != std::string_view::npos)) {
    return 127;
  }
  if (message.find("permission denied") != std::string_view::npos) return 126;
  return otherwise;
}

}  // namespace tarnel::agent
