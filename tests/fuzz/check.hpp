#pragma once

#include <cstdlib>

namespace tarnel::fuzz {

// A property the input broke: aborting makes the engine keep the input as a crash.
inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tarnel::fuzz
