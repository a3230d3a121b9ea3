#include "guest-agent/rpc/params.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace tarnel::agent {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

Result<void> type_error(std::string_view member, std::string_view expected) {
  return fail("invalid params: " + std::string(member) + " must be " + std::string(expected));
}

Result<void> read(const json& value, std::string_view member, std::string& out) {
  if (!value.is_string()) return type_error(member, "a string");
  out = value.get<std::string>();
  return {};
}

Result<void> read(const json& value, std::string_view member, bool& out) {
  if (!value.is_boolean()) return type_error(member, "a boolean");
  out = value.get<bool>();
  return {};
}

Result<void> read(const json& value, std::string_view member, std::int64_t& out) {
  if (!value.is_number_integer()) return type_error(member, "an integer");
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    return type_error(member, "an integer");
  }
  out = value.get<std::int64_t>();
  return {};
}

Result<void> read(const json& value, std::string_view member, std::vector<std::string>& out) {
  if (!value.is_array()) return type_error(member, "a list of strings");
  out.clear();
  for (const auto& item : value) {
    if (!item.is_string()) return type_error(member, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<void> read(const json& value, std::string_view member, Labels& out) {
  if (!value.is_object()) return type_error(member, "an object of strings");
  out.clear();
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return type_error(member, "an object of strings");
    out.emplace(key, item.get<std::string>());
  }
  return {};
}

template <class T>
Result<void> read(const json& value, std::string_view member, std::optional<T>& out) {
  T decoded{};
  if (auto read_ok = read(value, member, decoded); !read_ok) return read_ok;
  out = std::move(decoded);
  return {};
}

using Field = std::pair<std::string_view, std::function<Result<void>(const json&)>>;

template <class T>
Field field(std::string_view name, T& target) {
  return {name, [name, &target](const json& value) { return read(value, name, target); }};
}

// Decodes `params` member by member through `fields`, refusing members that no field names.
Result<void> decode_object(const json& params, const std::vector<Field>& fields) {
  if (params.is_null()) return {};
  if (!params.is_object()) return fail("invalid params: expected an object");
  for (const auto& [key, value] : params.items()) {
    auto known = std::find_if(fields.begin(), fields.end(),
                              [&](const Field& candidate) { return candidate.first == key; });
    if (known == fields.end()) return fail("invalid params: unknown field \"" + key + "\"");
    // null reads as an absent member.
    if (value.is_null()) continue;
    if (auto decoded = known->second(value); !decoded) return decoded;
  }
  return {};
}

}  // namespace

Result<TargetOptions> decode_target_options(const json& params) {
  TargetOptions options;
  auto decoded = decode_object(params, {
                                           field("condition", options.condition),
                                           field("labels", options.labels),
                                           field("id", options.id),
                                           field("image", options.image),
                                           field("name", options.name),
                                           field("all", options.all),
                                           field("force", options.force),
                                           field("timeout", options.timeout),
                                           field("signal", options.signal),
                                           field("tail", options.tail),
                                           field("follow", options.follow),
                                           field("timestamps", options.timestamps),
                                           field("command", options.command),
                                           field("env", options.env),
                                           field("workdir", options.workdir),
                                           field("user", options.user),
                                           field("stdin", options.stdin_data),
                                       });
  if (!decoded) return std::unexpected(decoded.error());
  if (options.timeout && (*options.timeout < 0 || *options.timeout > 300)) {
    return fail("timeout must be 0..300 seconds");
  }
  return options;
}

Result<NetworkParams> decode_network_params(const json& params) {
  NetworkParams network;
  auto decoded =
      decode_object(params, {field("name", network.name), field("labels", network.labels)});
  if (!decoded) return std::unexpected(decoded.error());
  return network;
}

}  // namespace tarnel::agent
