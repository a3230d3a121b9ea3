#include <sys/syslimits.h>

#include <algorithm>

#include "common/descriptor_limit.hpp"

namespace tarnel::common::platform {

// The hard limit is often unlimited, and the kernel refuses a soft limit above OPEN_MAX.
rlim_t most_descriptors_allowed(rlim_t hard) { return std::min<rlim_t>(hard, OPEN_MAX); }

}  // namespace tarnel::common::platform
