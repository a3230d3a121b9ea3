#pragma once

#include <string_view>

#include "api/rpc.hpp"
#include "common/error.hpp"

namespace tarnel::agent {

// Decodes the body of a POST on /rpc more strictly than the host programs do: exactly one JSON
// object, no members beyond version, method and params, and version 1.
common::Result<api::Request> decode_strict_request(std::string_view body);

}  // namespace tarnel::agent
