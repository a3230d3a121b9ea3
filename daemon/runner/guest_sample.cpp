/*
 * Decodes one line of guest metrics JSON into a GuestSample, failing with a message that names the
 * first bad member. The version, IPv4 address and boot id are checked one by one. A table of names
 * and member pointers then fills the seven counters in one loop.
 */
#include "daemon/runner/guest_sample.hpp"

#include <limits>

#include "common/json_members.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon::runner {
namespace {

using nlohmann::json;

common::Result<std::uint64_t> unsigned_member(const json& object, std::string_view name) {
  const json* value = common::find_member(object, name);
  // Only a JSON unsigned integer passes; -1, 1.5 or 1.0 fail even where the value would fit.
  if (value == nullptr || !value->is_number_unsigned()) {
    return common::fail("member `" + std::string(name) + "` must be an unsigned integer");
  }
  return value->get<std::uint64_t>();
}

common::Result<std::optional<boost::asio::ip::address_v4>> address_member(const json& object) {
  const json* value = common::find_member(object, "ipv4");
  // A missing member and an explicit null both mean no address; only a present, non-null value
  // must parse.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return common::fail("member `ipv4` must be a string or null");
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(value->get_ref<const std::string&>(), error);
  if (error) return common::fail("member `ipv4` is not a dotted-decimal IPv4 address");
  return address;
}

}  // namespace

common::Result<GuestSample> decode_guest_sample(std::string_view line) {
  json object;
  try {
    object = json::parse(line);
  } catch (const json::exception& error) {
    return common::fail(error.what());
  }
  if (!object.is_object()) return common::fail("a guest metrics sample must be a JSON object");

  GuestSample sample;
  auto version = unsigned_member(object, "version");
  if (!version) return std::unexpected(version.error());
  // Read as 64-bit first so that a value such as 4294967296 is reported as out of range instead of
  // wrapping to 0 in the cast.
  if (*version > std::numeric_limits<std::uint32_t>::max()) {
    return common::fail("member `version` must be an unsigned 32-bit integer");
  }
  sample.version = static_cast<std::uint32_t>(*version);

  auto ipv4 = address_member(object);
  if (!ipv4) return std::unexpected(ipv4.error());
  sample.ipv4 = *ipv4;

  const json* boot_id = common::find_member(object, "boot_id");
  if (boot_id == nullptr || !boot_id->is_string()) {
    return common::fail("member `boot_id` must be a string");
  }
  sample.boot_id = boot_id->get<std::string>();

  const struct {
    std::string_view name;
    std::uint64_t GuestSample::*field;
  } figures[] = {
      {"cpu_total", &GuestSample::cpu_total},
      {"cpu_idle", &GuestSample::cpu_idle},
      {"memory_total_bytes", &GuestSample::memory_total_bytes},
      {"memory_available_bytes", &GuestSample::memory_available_bytes},
      {"disk_total_bytes", &GuestSample::disk_total_bytes},
      {"disk_free_bytes", &GuestSample::disk_free_bytes},
      {"uptime_seconds", &GuestSample::uptime_seconds},
  };
  for (const auto& figure : figures) {
    auto value = unsigned_member(object, figure.name);
    if (!value) return std::unexpected(value.error());
    // Writes through the row's member pointer, so each name fills the field listed beside it.
    sample.*figure.field = *value;
  }
  return sample;
}

}  // namespace tarnel::daemon::runner
