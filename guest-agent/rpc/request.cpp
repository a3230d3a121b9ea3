/*
 * Checks the body as a generic record first, refusing anything but one object whose members are
 * among version, method and params, then hands it to the ordinary request decoder.
 */
#include "guest-agent/rpc/request.hpp"

#include "api/json_record.hpp"

namespace tarnel::agent {

common::Result<api::Request> decode_strict_request(std::string_view body) {
  auto value = api::parse_record(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return common::fail("expected one JSON object");
  for (const auto& [key, member] : value->items()) {
    if (key != "version" && key != "method" && key != "params") {
      return common::fail("unknown field \"" + key + "\"");
    }
  }
  auto request = api::decode_request(body);
  // A decoder error passes through untouched; only a decoded request with another version is
  // refused here.
  if (request && request->version != api::protocol_version) {
    return common::fail("unsupported version " + std::to_string(request->version));
  }
  return request;
}

}  // namespace tarnel::agent
