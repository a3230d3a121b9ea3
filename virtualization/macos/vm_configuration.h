// The VM's devices, built from what its directory holds.
#import <Foundation/Foundation.h>
#import <Virtualization/Virtualization.h>

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::vz::macos {

// A validated configuration: EFI boot with the persisted variable store, the persisted machine
// identifier, disk.raw and seed.iso, NAT networking with `mac_address`, the telemetry socket, the
// shared roots under the tag "tarnel", entropy and a console appending to serial.log.
common::Result<VZVirtualMachineConfiguration*> make_configuration(NSString* directory,
                                                                  std::uint32_t cpu_count,
                                                                  std::uint64_t memory_bytes,
                                                                  NSString* mac_address,
                                                                  std::string_view shared_roots);

}  // namespace tarnel::vz::macos
