/*
 * Decodes JSON params into plain C++ values with one read() overload per target type, each
 * checking the JSON type before converting and reporting a mismatch through type_error under the
 * member's name. Container and optional overloads call read() again for their elements, so any
 * type with its own read() overload can nest inside them. field() binds a member name to a
 * caller's variable, and decode_object walks the params object, sending each member to its field.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

// Strict decoding of parameter records: every member has one type, unknown members are
// refused, null reads as absent. A record lists its members with field(); its own nested
// records join by giving a read() overload in their namespace.
namespace tarnel::agent::strict {

using common::Result;
using nlohmann::json;

// Every mismatch reads as "invalid params: <member> must be <expected>", e.g. "invalid params: x
// must be a boolean" for member x.
inline Result<void> type_error(std::string_view member, std::string_view expected) {
  return common::fail("invalid params: " + std::string(member) + " must be " +
                      std::string(expected));
}

inline Result<void> read(const json& value, std::string_view member, std::string& out) {
  if (!value.is_string()) return type_error(member, "a string");
  out = value.get<std::string>();
  return {};
}

inline Result<void> read(const json& value, std::string_view member, bool& out) {
  if (!value.is_boolean()) return type_error(member, "a boolean");
  out = value.get<bool>();
  return {};
}

inline Result<void> read(const json& value, std::string_view member, std::int64_t& out) {
  if (!value.is_number_integer()) return type_error(member, "an integer");
  // nlohmann stores values above INT64_MAX as unsigned integers that still pass is_number_integer,
  // so 9223372036854775808 would wrap on get<int64_t>; it is refused here instead.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    return type_error(member, "an integer");
  }
  out = value.get<std::int64_t>();
  return {};
}

// Negative numbers parse as signed integers, so an unsigned value or a signed one at zero or above
// covers every integer a uint64 can hold; a float such as 3.0 is not an integer and is refused.
inline bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

inline Result<void> read(const json& value, std::string_view member, std::uint64_t& out) {
  if (!is_non_negative_integer(value)) return type_error(member, "an unsigned integer");
  out = value.get<std::uint64_t>();
  return {};
}

// 4294967296 passes the non-negative check but fails the bound, so get<uint32_t> never truncates.
inline Result<void> read(const json& value, std::string_view member, std::uint32_t& out) {
  if (!is_non_negative_integer(value) ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return type_error(member, "an unsigned 32-bit integer");
  }
  out = value.get<std::uint32_t>();
  return {};
}

inline Result<void> read(const json& value, std::string_view member, double& out) {
  // Integers pass is_number too and are converted, so 3 reads as 3.0.
  if (!value.is_number()) return type_error(member, "a number");
  out = value.get<double>();
  return {};
}

// As a non-template exact match this overload wins over the generic vector template below, giving
// the message "a list of strings".
inline Result<void> read(const json& value, std::string_view member,
                         std::vector<std::string>& out) {
  if (!value.is_array()) return type_error(member, "a list of strings");
  // Cleared first so the decoded list replaces, rather than extends, whatever the target held.
  out.clear();
  for (const auto& item : value) {
    if (!item.is_string()) return type_error(member, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

inline Result<void> read(const json& value, std::string_view member,
                         std::map<std::string, std::string>& out) {
  if (!value.is_object()) return type_error(member, "an object of strings");
  out.clear();
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return type_error(member, "an object of strings");
    out.emplace(key, item.get<std::string>());
  }
  return {};
}

// Generic list: each item goes through whichever read() overload matches T, so an element's error
// names the list's member, not an index.
template <class T>
Result<void> read(const json& value, std::string_view member, std::vector<T>& out) {
  if (!value.is_array()) return type_error(member, "a list");
  out.clear();
  for (const auto& item : value) {
    T decoded{};
    if (auto ok = read(item, member, decoded); !ok) return ok;
    out.push_back(std::move(decoded));
  }
  return {};
}

template <class T>
Result<void> read(const json& value, std::string_view member, std::map<std::string, T>& out) {
  if (!value.is_object()) return type_error(member, "an object");
  out.clear();
  for (const auto& [key, item] : value.items()) {
    T decoded{};
    if (auto ok = read(item, member, decoded); !ok) return ok;
    out.emplace(key, std::move(decoded));
  }
  return {};
}

// Decodes into a fresh T and only assigns out on success, so a failed read leaves an earlier value
// in place; top-level null members never reach here because decode_object skips them.
template <class T>
Result<void> read(const json& value, std::string_view member, std::optional<T>& out) {
  T decoded{};
  if (auto ok = read(value, member, decoded); !ok) return ok;
  out = std::move(decoded);
  return {};
}

using Field = std::pair<std::string_view, std::function<Result<void>(const json&)>>;

template <class T>
Field field(std::string_view name, T& target) {
  // The lambda keeps name as a view and target by reference, so both must outlive the Field;
  // decoding writes straight into the caller's variable.
  return {name, [name, &target](const json& value) { return read(value, name, target); }};
}

// Decodes `params` member by member through `fields`, refusing members that no field names.
// null reads as an object without members.
inline Result<void> decode_object(const json& params, const std::vector<Field>& fields) {
  // Absent params arrive here as null (RpcRoute passes json() for them), so a method called
  // without params keeps every target at its default.
  if (params.is_null()) return {};
  if (!params.is_object()) return common::fail("invalid params: expected an object");
  for (const auto& [key, value] : params.items()) {
    // Linear search per member; if two fields share a name, the first one listed wins.
    auto known = std::find_if(fields.begin(), fields.end(),
                              [&](const Field& candidate) { return candidate.first == key; });
    if (known == fields.end()) return common::fail("invalid params: unknown field \"" + key + "\"");
    // A member given as null counts as absent: its target keeps its prior value.
    if (value.is_null()) continue;
    if (auto decoded = known->second(value); !decoded) return decoded;
  }
  return {};
}

}  // namespace tarnel::agent::strict
