/*
 * Produces the status column of a Docker container list from a container's inspect State.
 * status_text picks the wording by State.Status. It uses since, parse_time and human_duration to
 * word how long ago StartedAt or FinishedAt was. Both times are read as UTC, and the zero time
 * counts as absent.
 */
#include "guest-agent/docker/container_status.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/json_members.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// A time as the inspect object writes it ("2024-01-02T03:04:05.5Z"); nothing for the zero time
// (year 1), which means never.
std::optional<Clock::time_point> parse_time(const std::string& text) {
  std::tm parts{};
  // Fractional seconds and the zone suffix are not read, so "2024-01-02T03:04:05.5Z" parses as
  // 03:04:05 UTC. The year check rejects year 1.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6 ||
      parts.tm_year <= 1) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC, not local time.
  return Clock::from_time_t(::timegm(&parts));
}

// The span from `since` to `now`, in Docker's words; a time yet to come counts as now.
std::string since(const json& state, std::string_view member, Clock::time_point now) {
  const auto then = parse_time(common::text_member(state, member));
  const auto span = then ? std::chrono::duration_cast<std::chrono::seconds>(now - *then)
                         : std::chrono::seconds(0);
  // An absent or unparsable time gives a span of 0, which is worded "Less than a second".
  return human_duration(std::max(span, std::chrono::seconds(0)));
}

}  // namespace

std::string human_duration(std::chrono::seconds span) {
  const auto seconds = span.count();
  if (seconds < 1) return "Less than a second";
  if (seconds == 1) return "1 second";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  const auto minutes = seconds / 60;
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return std::to_string(minutes) + " minutes";
  // Hours are rounded, so 5400 seconds (1.5 hours) gives "2 hours", and from 48 rounded hours on,
  // the count switches to days.
  const auto hours = static_cast<std::int64_t>(std::lround(static_cast<double>(seconds) / 3600));
  if (hours == 1) return "About an hour";
  if (hours < 48) return std::to_string(hours) + " hours";
  // Days, weeks and months divide the rounded hours: 100 hours gives "4 days" and 400 hours gives
  // "2 weeks".
  if (hours < 24 * 7 * 2) return std::to_string(hours / 24) + " days";
  if (hours < 24 * 30 * 2) return std::to_string(hours / 24 / 7) + " weeks";
  if (hours < 24 * 365 * 2) return std::to_string(hours / 24 / 30) + " months";
  return std::to_string(seconds / 3600 / 24 / 365) + " years";
}

std::string status_text(const json& inspect, Clock::time_point now) {
  const json* state = common::find_member(inspect, "State");
  if (state == nullptr) return {};
  const std::string status = common::text_member(*state, "Status");
  // A missing ExitCode reads as 0.
  const std::string exit_code = std::to_string(state->value("ExitCode", std::int64_t{0}));
  if (status == "running" || status == "paused") {
    std::string text = "Up " + since(*state, "StartedAt", now);
    if (status == "paused") return text + " (Paused)";
    const json* health = common::find_member(*state, "Health");
    const std::string health_status =
        health != nullptr ? common::text_member(*health, "Status") : std::string();
    if (health_status == "starting") return text + " (health: starting)";
    if (!health_status.empty()) return text + " (" + health_status + ")";
    return text;
  }
  if (status == "restarting") {
    return "Restarting (" + exit_code + ") " + since(*state, "FinishedAt", now) + " ago";
  }
  if (status == "removing") return "Removal In Progress";
  if (status == "dead") return "Dead";
  // A container that is not running and never started is "Created". One that started but has no
  // finish time gets an empty status.
  if (!parse_time(common::text_member(*state, "StartedAt"))) return "Created";
  if (!parse_time(common::text_member(*state, "FinishedAt"))) return {};
  return "Exited (" + exit_code + ") " + since(*state, "FinishedAt", now) + " ago";
}

}  // namespace tarnel::agent::docker
