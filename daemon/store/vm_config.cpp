/*
 * Reads, writes and checks a VM's persisted configuration and the values that go into it.
 * parse_vm_config parses strictly, refusing repeated, unknown and missing members and wrong number
 * types. serialize_vm_config writes the same eight members back. The store's load() then runs
 * check_uuid and check_resources on the parsed result. check_vm_name, check_resources and
 * check_uuid only validate and return an error text, while mac_address_for derives a MAC purely
 * from the id it is given.
 */
#include "daemon/store/vm_config.hpp"

#include <array>
#include <limits>
#include <set>

#include "nlohmann/json.hpp"

namespace tarnel::daemon {
namespace {

using common::fail;
using common::Result;

// This is the one list of accepted members: it drives the unknown-member check, the missing-member
// check and the error hint. A new VmConfig member must be added here as well as to parsing and
// serializing.
constexpr std::array<std::string_view, 8> kFields = {"schema_version", "id",         "name",
                                                     "architecture",   "cpus",       "memory_mib",
                                                     "disk_gib",       "mac_address"};

// Builds the hint shown with an unknown member, "expected one of `schema_version`, `id`, ...",
// with each name in backticks and separated by commas.
std::string expected_fields() {
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kFields[i]) + "`";
  }
  return text;
}

// is_number_unsigned is false for negatives and for floats such as 2.0, so both are refused. A u32
// field given 4294967296 fails the bound. at() cannot throw here because parse_vm_config has
// already checked that every member is present.
Result<std::uint64_t> unsigned_field(const nlohmann::json& object, std::string_view key,
                                     std::uint64_t max, std::string_view type) {
  const auto& value = object.at(std::string(key));
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    return fail("invalid value for field `" + std::string(key) + "`, expected " +
                std::string(type));
  }
  return value.get<std::uint64_t>();
}

Result<std::string> string_field(const nlohmann::json& object, std::string_view key) {
  const auto& value = object.at(std::string(key));
  if (!value.is_string()) {
    return fail("invalid type for field `" + std::string(key) + "`, expected a string");
  }
  return value.get<std::string>();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<VmConfig> parse_vm_config(std::string_view text) {
  // The JSON library keeps the last of repeated members, so members are counted as they are
  // parsed to refuse repeats.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // The callback returns true for every event so the parser keeps the whole document. Depth 1 keys
  // are the top-level object's own members, so keys of nested objects are not counted. Only the
  // first repeat is recorded.
  auto note_member = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json object;
  try {
    // The iterator-range parse refuses any non-white-space text after the value, which arrives
    // here as a parse exception.
    object = nlohmann::json::parse(text.begin(), text.end(), note_member);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");
  if (!object.is_object()) return fail("invalid type: expected struct VmConfig");
  // The library's default object type is sorted by key, so when several members are unknown the
  // alphabetically first one is reported.
  for (const auto& [key, value] : object.items()) {
    if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) {
      return fail("unknown field `" + key + "`, " + expected_fields());
    }
  }
  for (auto field : kFields) {
    if (!object.contains(std::string(field)))
      return fail("missing field `" + std::string(field) + "`");
  }

  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  VmConfig config;
  auto schema_version = unsigned_field(object, "schema_version", u32_max, "u32");
  if (!schema_version) return std::unexpected(schema_version.error());
  config.schema_version = static_cast<std::uint32_t>(*schema_version);
  for (auto [member, key] : {std::pair{&config.id, "id"}, std::pair{&config.name, "name"},
                             std::pair{&config.architecture, "architecture"},
                             std::pair{&config.mac_address, "mac_address"}}) {
    auto value = string_field(object, key);
    if (!value) return std::unexpected(value.error());
    *member = std::move(*value);
  }
  auto cpus = unsigned_field(object, "cpus", u32_max, "u32");
  if (!cpus) return std::unexpected(cpus.error());
  config.cpus = static_cast<std::uint32_t>(*cpus);
  for (auto [member, key] :
       {std::pair{&config.memory_mib, "memory_mib"}, std::pair{&config.disk_gib, "disk_gib"}}) {
    auto value = unsigned_field(object, key, u64_max, "u64");
    if (!value) return std::unexpected(value.error());
    *member = *value;
  }
  return config;
}

// ordered_json keeps insertion order, so the output always follows kFields, while parse_vm_config
// accepts the members in any order.
std::string serialize_vm_config(const VmConfig& config) {
  nlohmann::ordered_json object;
  object["schema_version"] = config.schema_version;
  object["id"] = config.id;
  object["name"] = config.name;
  object["architecture"] = config.architecture;
  object["cpus"] = config.cpus;
  object["memory_mib"] = config.memory_mib;
  object["disk_gib"] = config.disk_gib;
  object["mac_address"] = config.mac_address;
  return object.dump(2);
}

Result<void> check_vm_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  // Length is counted in bytes, and any byte outside a-z, 0-9 and '-' fails, so upper-case and
  // non-ASCII names are refused. For example, "web-1" passes while "1web" and "web-" do not.
  bool valid = !name.empty() && name.size() <= 63 && name.front() >= 'a' && name.front() <= 'z' &&
               name.back() != '-' && std::all_of(name.begin(), name.end(), allowed);
  if (!valid) {
    return fail(
        "VM name must be a lowercase hostname (1–63 letters, digits or hyphens, starting with a "
        "letter)");
  }
  return {};
}

Result<void> check_resources(std::uint32_t cpus, std::uint64_t memory_mib, std::uint64_t disk_gib) {
  // All bounds are inclusive: 1 CPU and 256 MiB pass, while 0 CPUs or 255 MiB fail.
  if (cpus < 1 || cpus > 64 || memory_mib < 256 || memory_mib > 1048576 || disk_gib < 1 ||
      disk_gib > 16384) {
    return fail(
        "expected 1–64 CPUs, 256–1048576 MiB memory, and 1–16384 GiB disk; host limits are also "
        "checked at startup");
  }
  return {};
}

// Copies the id's first ten non-hyphen characters unchecked and lower-cased, putting a colon
// before each pair. For example, "0123ABCD-EF..." gives "02:01:23:ab:cd:ef". An id with fewer
// characters gives a shorter string.
std::string mac_address_for(std::string_view id) {
  std::string mac = "02";
  std::size_t digits = 0;
  for (char c : id) {
    if (c == '-') continue;
    if (digits % 2 == 0) mac += ':';
    mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (++digits == 10) break;
  }
  return mac;
}

Result<void> check_uuid(std::string_view text) {
  auto all_hex = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), is_hex);
  };
  if (text.size() == 32 && all_hex(text)) return {};
  // The four hyphens must sit at offsets 8, 13, 18 and 23, and removing every hyphen must leave
  // exactly 32 hex digits, so a hyphen anywhere else fails. Only length, hyphen positions and
  // digits are checked.
  if (text.size() == 36) {
    bool hyphens = text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
    std::string digits;
    for (char c : text) {
      if (c != '-') digits += c;
    }
    if (hyphens && digits.size() == 32 && all_hex(digits)) return {};
  }
  return fail("invalid UUID: `" + std::string(text) + "`");
}

}  // namespace tarnel::daemon
