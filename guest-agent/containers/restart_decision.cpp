/*
 * Checks the stop flag first, then the policy words in a fixed order.
 */
#include "guest-agent/containers/restart_decision.hpp"

#include "common/decimal.hpp"

namespace tarnel::agent {

bool should_restart(bool stopped, std::int64_t exit_code, std::string_view policy,
                    std::int64_t attempts) {
  if (stopped) return false;
  if (policy == "always" || policy == "unless-stopped") return true;
  if (policy == "on-failure") return exit_code != 0;
  constexpr std::string_view limited = "on-failure:";
  if (policy.starts_with(limited)) {
    // A limit that parse_decimal refuses gives no restart; with "on-failure:3", attempts 0 to 2
    // restart, while 3 and any negative count do not.
    const auto limit = common::parse_decimal<std::uint64_t>(policy.substr(limited.size()));
    return exit_code != 0 && limit && attempts >= 0 &&
           static_cast<std::uint64_t>(attempts) < *limit;
  }
  return false;
}

}  // namespace tarnel::agent
