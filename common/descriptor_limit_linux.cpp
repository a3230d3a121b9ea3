/*
 * On Linux the hard limit itself is accepted as the soft limit.
 */
#include "common/descriptor_limit.hpp"

namespace tarnel::common::platform {

rlim_t most_descriptors_allowed(rlim_t hard) { return hard; }

}  // namespace tarnel::common::platform
