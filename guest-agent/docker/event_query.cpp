/*
 * Turns the since, until and filters query of an event stream into an EventQuery, then tests each
 * event's JSON against it. Times are converted from decimal Unix seconds to nanoseconds so they
 * compare directly with an event's timeNano. Every filter key must match, and within one key any
 * of its values is enough.
 */
#include "guest-agent/docker/event_query.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <string>

#include "common/json_members.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// Empty text fails, so "12." or ".5" is rejected; the cast to unsigned char keeps isdigit defined
// for bytes above 127.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool any_of(const std::vector<std::string>& values, auto predicate) {
  return std::ranges::any_of(values, predicate);
}

}  // namespace

// "12.5" gives whole "12" and fraction "5", then 12500000000. Signs, spaces and a second dot all
// fail the digit check.
std::optional<std::int64_t> parse_unix_time(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == text.npos ? std::string_view() : text.substr(dot + 1);
  if (!all_digits(whole) || (dot != text.npos && !all_digits(fraction))) return std::nullopt;
  std::int64_t seconds = 0;
  const auto parsed = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // Beyond this the nanoseconds would not fit.
  if (parsed.ec != std::errc() || seconds > 9'000'000'000) return std::nullopt;
  // Digits past the ninth are dropped, not rounded, and short fractions are padded: "5" becomes
  // "500000000". An absent fraction becomes "000000000".
  std::string nanos(fraction.substr(0, 9));
  nanos.resize(9, '0');
  return seconds * 1'000'000'000 + std::stoll(nanos);
}

common::Result<EventQuery> parse_event_query(std::string_view since, std::string_view until,
                                             std::string_view filters) {
  EventQuery query;
  // An empty value leaves that side of the window open.
  if (!since.empty()) {
    query.since = parse_unix_time(since);
    if (!query.since) return common::fail("invalid since time");
  }
  if (!until.empty()) {
    query.until = parse_unix_time(until);
    if (!query.until) return common::fail("invalid until time");
  }
  // Any key other than these four fails the whole query.
  auto parsed = parse_filters(filters, {"label", "type", "event", "container"});
  if (!parsed) return std::unexpected(parsed.error());
  query.filters = std::move(*parsed);
  return query;
}

bool EventQuery::matches(const json& event) const {
  // An event without timeNano counts as time 0, so any since bound filters it out.
  const std::int64_t time = event.value("timeNano", std::int64_t{0});
  if (since && time < *since) return false;
  if (until && time > *until) return false;
  const json actor = event.value("Actor", json::object());
  const std::string id = common::text_member(actor, "ID");
  std::map<std::string, std::string> attributes;
  const json given = actor.value("Attributes", json::object());
  // Attributes that are not strings are ignored for name and label matching.
  for (const auto& [key, value] : given.items()) {
    if (value.is_string()) attributes[key] = value.get<std::string>();
  }
  for (const auto& [key, values] : filters) {
    // A key with no values, for example one whose object members were all false, imposes no
    // condition.
    if (values.empty()) continue;
    bool matched = true;
    if (key == "type") {
      const std::string type = common::text_member(event, "Type");
      matched = any_of(values, [&](const std::string& v) { return v == type; });
    } else if (key == "event") {
      const std::string action = common::text_member(event, "Action");
      matched = any_of(values, [&](const std::string& v) { return v == action; });
    } else if (key == "container") {
      // Docker clients name containers as often as they give ids.
      const auto name = attributes.find("name");
      matched = any_of(values, [&](const std::string& v) {
        // A value matches an id by prefix ("ab" matches "abcdef…") but a name only exactly.
        return id.starts_with(v) || (name != attributes.end() && name->second == v);
      });
    } else if (key == "label") {
      // Labels are checked against every string attribute of the actor, not a separate label map.
      matched = labels_match(attributes, values);
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace tarnel::agent::docker
