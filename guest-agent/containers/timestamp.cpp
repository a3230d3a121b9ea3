/*
 * Reads the system clock as nanoseconds since the epoch and formats such counts as RFC 3339 text
 * in UTC.
 */
#include "guest-agent/containers/timestamp.hpp"

#include <chrono>
#include <ctime>
#include <string>

namespace tarnel::agent {

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339_nanos(std::int64_t nanos) {
  if (nanos == 0) return "0001-01-01T00:00:00Z";
  constexpr std::int64_t per_second = 1'000'000'000;
  std::time_t seconds = static_cast<std::time_t>(nanos / per_second);
  std::int64_t fraction = nanos % per_second;
  // Division truncates toward zero, so a negative count borrows a second: -1 ns becomes
  // 1969-12-31T23:59:59 with fraction 999999999.
  if (fraction < 0) {
    fraction += per_second;
    --seconds;
  }
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string result = text;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads the fraction to nine digits, then trims its trailing zeros: 500000000 gives ".5", and
    // 1500 gives ".0000015".
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    result += "." + digits;
  }
  return result + "Z";
}

}  // namespace tarnel::agent
