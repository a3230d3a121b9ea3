/*
 * Turns the query string of POST /build into builds::BuildOptions. build_options splits off the
 * part after "?" and lets build_supported refuse what the builder cannot do. It then reads each
 * option through the helpers below. A key given once per value, such as "dockerfile" or
 * "buildargs", is read with last_value, so a repeated key keeps its final occurrence; "t" and
 * "extrahosts" take every occurrence. The first helper that fails ends the call with its message,
 * and later options are not read.
 */
#include "guest-agent/docker/build_options.hpp"

#include <charconv>

#include "guest-agent/docker/docker_request.hpp"
#include "guest-agent/docker/image_shapes.hpp"
#include "guest-agent/images/reference.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;
using Pairs = std::map<std::string, std::string>;

// "q=0&q=1" gives "1"; a key that is absent gives an empty string.
std::string last_value(std::string_view query, std::string_view key) {
  auto values = query_values(query, key);
  return values.empty() ? std::string() : std::move(values.back());
}

// Only the last occurrence is judged, so "nocache=1&nocache=0" is read from "0".
bool query_flag_value(std::string_view query, std::string_view key) {
  return is_true_flag(last_value(query, key));
}

// {"NAME": "value"}; a null value (an ARG the client has no value for) is left out.
Result<Pairs> string_map(std::string_view text, std::string_view what) {
  Pairs pairs;
  if (text.empty()) return pairs;
  // With exceptions off, malformed JSON comes back as a discarded value, which is not an object
  // and is refused with the same message as a JSON list would be.
  const auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return fail("invalid " + std::string(what) + ": not a JSON object");
  for (const auto& [name, value] : parsed.items()) {
    // {"A": null, "B": "x"} gives {B: x}. An empty name is refused with the same message as a
    // value that is not a string.
    if (value.is_null()) continue;
    if (!value.is_string() || name.empty()) {
      return fail("invalid " + std::string(what) + ": values must be strings");
    }
    pairs[name] = value.get<std::string>();
  }
  return pairs;
}

Result<std::vector<std::string>> full_tags(std::string_view query) {
  std::vector<std::string> tags;
  for (const auto& tag : query_values(query, "t")) {
    if (tag.empty()) continue;
    auto reference = images::parse_reference(tag);
    // A reference that fails to parse, or one carrying a digest such as name@sha256:..., is
    // refused; an empty "t" value was skipped above.
    if (!reference || !reference->digest.empty()) {
      return fail("invalid tag " + tag + ": invalid reference format");
    }
    tags.push_back(reference->name());
  }
  return tags;
}

// Docker clients send either one value per host or one value with hosts separated by commas.
Result<std::vector<std::string>> extra_hosts(std::string_view query) {
  std::vector<std::string> hosts;
  for (const auto& value : query_values(query, "extrahosts")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto host = rest.substr(0, comma);
      rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
      if (host.empty()) continue;
      const auto colon = host.find(':');
      if (colon == 0 || colon == host.npos || colon + 1 == host.size()) {
        return fail("invalid extra host " + std::string(host) + ": expected host:address");
      }
      hosts.emplace_back(host);
    }
  }
  return hosts;
}

Result<std::optional<std::uint64_t>> shm_size(std::string_view text) {
  if (text.empty()) return std::optional<std::uint64_t>();
  std::uint64_t bytes = 0;
  // from_chars for an unsigned type takes no sign, so "-1" is refused. A value beyond 64 bits
  // fails as out of range. Trailing text such as "64m" leaves `end` short of the end and is
  // refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error != std::errc() || end != text.data() + text.size()) {
    return fail("invalid shmsize: expected a number of bytes");
  }
  // Zero is treated like an absent value: no size is set.
  return bytes == 0 ? std::optional<std::uint64_t>() : std::optional(bytes);
}

Result<void> build_supported(std::string_view query, std::string_view architecture) {
  if (!last_value(query, "remote").empty()) return fail("unsupported remote build context");
  const auto version = last_value(query, "version");
  // Only an empty version or "1" passes.
  if (!version.empty() && version != "1") {
    return fail("unsupported builder version " + version +
                " on the Docker socket; BuildKit builds go through the tarnel builder");
  }
  const auto network = last_value(query, "networkmode");
  if (!network.empty() && network != "default" && network != "bridge" && network != "host") {
    return fail("unsupported build network mode \"" + network + "\"");
  }
  const auto platform = last_value(query, "platform");
  if (!platform_accepted(platform, architecture)) {
    return fail("unsupported build platform " + platform + "; the guest builds for linux/" +
                std::string(architecture));
  }
  const auto cache_from = last_value(query, "cachefrom");
  // Only the shape of cachefrom is checked; its entries are not read.
  if (!cache_from.empty() && !json::parse(cache_from, nullptr, false).is_array()) {
    return fail("invalid cachefrom: not a JSON list");
  }
  return {};
}

}  // namespace

Result<builds::BuildOptions> build_options(std::string_view target, std::string_view architecture) {
  // A target without "?" is read whole as the query.
  const auto question = target.find('?');
  const auto query = question == target.npos ? target : target.substr(question + 1);
  if (auto checked = build_supported(query, architecture); !checked) {
    return std::unexpected(checked.error());
  }
  builds::BuildOptions options;
  options.dockerfile = last_value(query, "dockerfile");
  options.target = last_value(query, "target");
  options.no_cache = query_flag_value(query, "nocache");
  options.quiet = query_flag_value(query, "q");
  auto tags = full_tags(query);
  if (!tags) return std::unexpected(tags.error());
  options.tags = std::move(*tags);
  auto build_args = string_map(last_value(query, "buildargs"), "buildargs");
  if (!build_args) return std::unexpected(build_args.error());
  options.build_args = std::move(*build_args);
  auto labels = string_map(last_value(query, "labels"), "labels");
  if (!labels) return std::unexpected(labels.error());
  options.labels = std::move(*labels);
  auto hosts = extra_hosts(query);
  if (!hosts) return std::unexpected(hosts.error());
  options.extra_hosts = std::move(*hosts);
  auto shm = shm_size(last_value(query, "shmsize"));
  if (!shm) return std::unexpected(shm.error());
  options.shm_size_bytes = *shm;
  return options;
}

}  // namespace tarnel::agent::docker
