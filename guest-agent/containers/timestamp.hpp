#pragma once

#include <cstdint>
#include <string>

namespace tarnel::agent {

// Nanoseconds since the Unix epoch, the unit every time in a container's record is kept in.
std::int64_t now_nanos();

// RFC 3339 in UTC with the fraction's trailing zeros dropped ("2024-01-02T03:04:05.5Z"); 0 is
// the zero time "0001-01-01T00:00:00Z", meaning never.
std::string rfc3339_nanos(std::int64_t nanos);

}  // namespace tarnel::agent
