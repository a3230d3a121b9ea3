#pragma once

#include <cstdint>

namespace tarnel::test {

// A loopback TCP port that nothing listens on at the moment of the call, for a test to take.
std::uint16_t free_loopback_port();

}  // namespace tarnel::test
