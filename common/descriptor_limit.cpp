/*
 * Raises the soft limit on open descriptors toward the platform's ceiling under the hard limit; it
 * never lowers it.
 */
#include "common/descriptor_limit.hpp"

namespace tarnel::common {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = platform::most_descriptors_allowed(limit.rlim_max);
  // A limit already at or above the target is left alone.
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarnel::common
