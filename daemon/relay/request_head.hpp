#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon::relay {

// A client's request head as it is sent on to the guest: one request per connection.
struct RequestHead {
  // Always ends with an empty line.
  std::string head;
  // The container reference of a start or restart request, which the host handles before the
  // guest does.
  std::optional<std::string> start_target;

  // Aims the start request at the container's canonical id, dropping any API version prefix
  // and escapes from its path; the query and every header stay as they are.
  common::Result<void> pin_start(std::string_view canonical_id);
};

// Checks a request head and rewrites it to close the connection after one exchange, keeping
// a protocol upgrade possible; a start or restart of a container is recognised.
common::Result<RequestHead> request_head(std::string_view bytes);

// The path of a request target: without scheme, authority and query, percent escapes decoded.
common::Result<std::string> decode_target(std::string_view target);

}  // namespace tarnel::daemon::relay
