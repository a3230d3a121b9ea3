#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon::relay {

// The status code of a response head's status line; the rest of the head is not looked at.
common::Result<std::uint16_t> response_status(std::string_view head);

}  // namespace tarnel::daemon::relay
