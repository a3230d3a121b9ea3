/*
 * Converts one containerd metrics sample into the JSON Docker's stats endpoint returns.
 * render_stats builds the top level from the StatsContext and the previous rendered sample. It
 * calls cpu_stats, memory_stats, with_numbers and networks_of for the sections. These read the
 * metrics through at and number_at, which accept missing members and numbers written as text. Both
 * cgroup layouts are read: v1 with nested `usage` objects and v2 with flat `*_usec` and `usage`
 * fields, and v2 times are scaled from microseconds to nanoseconds.
 */
#include "guest-agent/docker/container_stats.hpp"

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "common/json_members.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// Docker's zero time, used as `preread` when there is no previous sample.
constexpr std::string_view zero_time = "0001-01-01T00:00:00Z";

// The member at `path`, or null.
const json* at(const json& object, std::initializer_list<std::string_view> path) {
  const json* current = &object;
  // An empty path returns `object` itself, and any missing step returns null.
  for (const auto name : path) {
    current = common::find_member(*current, name);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Protobuf's JSON writes 64-bit numbers as text.
std::optional<std::uint64_t> number_at(const json& object,
                                       std::initializer_list<std::string_view> path) {
  const json* value = at(object, path);
  if (value == nullptr) return std::nullopt;
  // Fractions are truncated (2.9 gives 2). Text must be a whole unsigned decimal, so "12" gives 12
  // while "12.5" gives nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  if (value->is_number_float()) return static_cast<std::uint64_t>(value->get<double>());
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size()) return number;
  }
  return std::nullopt;
}

std::uint64_t first_of(const json& object, std::initializer_list<std::string_view> a,
                       std::initializer_list<std::string_view> b) {
  // Used where v2 and v1 name the same figure differently. `a` is tried first, and 0 is returned
  // when neither path is present.
  if (auto value = number_at(object, a)) return *value;
  return number_at(object, b).value_or(0);
}

json cpu_stats(const json& metrics, const StatsContext& context) {
  const json* cpu = at(metrics, {"cpu"});
  const json none = json::object();
  const json& source = cpu != nullptr ? *cpu : none;
  json usage;
  // The presence of `usage_usec` marks the v2 layout. For example, 1500 microseconds becomes a
  // total_usage of 1500000 nanoseconds.
  if (number_at(source, {"usage_usec"})) {
    usage = {{"total_usage", number_at(source, {"usage_usec"}).value_or(0) * 1000},
             {"usage_in_kernelmode", number_at(source, {"system_usec"}).value_or(0) * 1000},
             {"usage_in_usermode", number_at(source, {"user_usec"}).value_or(0) * 1000}};
  } else {
    // v1 figures are taken as they are. Only v1 has per-CPU figures, so v2 samples carry no
    // percpu_usage.
    usage = {{"total_usage", number_at(source, {"usage", "total"}).value_or(0)},
             {"usage_in_kernelmode", number_at(source, {"usage", "kernel"}).value_or(0)},
             {"usage_in_usermode", number_at(source, {"usage", "user"}).value_or(0)}};
    json per_cpu = json::array();
    if (const json* list = at(source, {"usage", "per_cpu"}); list && list->is_array()) {
      for (const auto& value : *list) {
        // number_at reads only members, so each element is wrapped in a one-member object to reuse
        // its text-or-number parsing. An element that does not parse counts as 0.
        const json wrapped{{"v", value}};
        per_cpu.push_back(number_at(wrapped, {"v"}).value_or(0));
      }
    }
    usage["percpu_usage"] = std::move(per_cpu);
  }
  return json{{"cpu_usage", std::move(usage)},
              {"system_cpu_usage", context.system_cpu_nanos},
              {"online_cpus", context.online_cpus},
              {"throttling_data",
               {{"periods", first_of(source, {"nr_periods"}, {"throttling", "periods"})},
                {"throttled_periods",
                 first_of(source, {"nr_throttled"}, {"throttling", "throttled_periods"})},
                {"throttled_time",
                 number_at(source, {"throttled_usec"})
                     ? *number_at(source, {"throttled_usec"}) * 1000
                     : number_at(source, {"throttling", "throttled_time"}).value_or(0)}}}};
}

json memory_stats(const json& metrics, const StatsContext& context) {
  const json* memory = at(metrics, {"memory"});
  const json none = json::object();
  const json& source = memory != nullptr ? *memory : none;
  // A `usage` object marks v1. Otherwise the flat v2 names `usage`, `usage_limit` and `max_usage`
  // are read.
  const bool nested = at(source, {"usage"}) != nullptr && at(source, {"usage"})->is_object();
  std::uint64_t usage = nested ? number_at(source, {"usage", "usage"}).value_or(0)
                               : number_at(source, {"usage"}).value_or(0);
  std::uint64_t limit = nested ? number_at(source, {"usage", "limit"}).value_or(0)
                               : number_at(source, {"usage_limit"}).value_or(0);
  std::uint64_t max_usage = nested ? number_at(source, {"usage", "max"}).value_or(0)
                                   : number_at(source, {"max_usage"}).value_or(0);
  // An unlimited cgroup reports a limit far beyond what the guest has.
  const auto total = static_cast<std::uint64_t>(context.memory_total);
  // The limit is clamped only when the guest's total is known. With 2 GiB total, any larger limit
  // reports as 2 GiB; a total of 0 leaves the limit as read.
  if (total > 0 && limit > total) limit = total;
  json stats = json::object();
  // Only these keys are copied, and only when present, so `stats` may stay empty.
  for (const auto* name : {"cache", "inactive_file", "total_inactive_file"}) {
    if (auto value = number_at(source, {name})) stats[name] = *value;
  }
  return json{{"usage", usage}, {"limit", limit}, {"max_usage", max_usage}, {"stats", stats}};
}

// The members of a record with their numbers as numbers, as Docker clients decode them.
json with_numbers(const json& record) {
  if (!record.is_object()) return json::object();
  json converted = json::object();
  for (const auto& [key, value] : record.items()) {
    const json wrapped{{"v", value}};
    const auto number = value.is_string() ? number_at(wrapped, {"v"}) : std::nullopt;
    // Text that is a whole unsigned decimal becomes a number ("1500" gives 1500). Other text and
    // non-text values are copied unchanged.
    converted[key] = number ? json(*number) : value;
  }
  return converted;
}

json networks_of(const json& metrics) {
  json networks = json::object();
  const json* list = at(metrics, {"network"});
  if (list == nullptr || !list->is_array()) return networks;
  for (const auto& entry : *list) {
    const std::string name = common::text_member(entry, "name");
    // Entries without a name are dropped, and a repeated name keeps the last entry.
    if (!name.empty()) networks[name] = with_numbers(entry);
  }
  return networks;
}

}  // namespace

json render_stats(const json& metrics, const StatsContext& context, const json& previous) {
  // A sample already in Docker's shape is returned unchanged, and the context is not used.
  if (common::find_member(metrics, "cpu_stats") != nullptr) return metrics;
  const json* pids = at(metrics, {"pids"});
  // precpu_stats and preread come from the previous rendered sample, so clients can work out CPU
  // use from the difference. For the first sample they are an empty object and the zero time.
  const json* previous_cpu = at(previous, {"cpu_stats"});
  const json* previous_read = at(previous, {"read"});
  return json{{"id", context.id},
              {"name", context.name},
              {"read", context.read},
              {"preread", previous_read != nullptr ? *previous_read : json(zero_time)},
              {"cpu_stats", cpu_stats(metrics, context)},
              {"precpu_stats", previous_cpu != nullptr ? *previous_cpu : json::object()},
              {"memory_stats", memory_stats(metrics, context)},
              {"pids_stats", pids != nullptr ? with_numbers(*pids) : json::object()},
              {"networks", networks_of(metrics)},
              {"blkio_stats", json::object()}};
}

}  // namespace tarnel::agent::docker
