#pragma once

#include <sys/resource.h>

namespace tarnel::common {

// Raises this process's soft limit on open descriptors to the most it may have. Every client,
// forwarded connection and child's pipe takes descriptors, and a soft limit of 256 (macOS's
// default for programs started from a shell) runs out under a few dozen Docker clients. Best
// effort: a limit that cannot be raised stays as it was.
void raise_descriptor_limit();

namespace platform {
// The highest soft limit the kernel accepts under the hard limit `hard`; each platform has its
// own implementation file.
rlim_t most_descriptors_allowed(rlim_t hard);
}  // namespace platform

}  // namespace tarnel::common
