#pragma once

#include <string>

namespace tarnel::daemon {

// A fresh random (version 4) UUID, hyphenated, lower case.
std::string random_uuid();

}  // namespace tarnel::daemon
