#include "daemon/vm_commands.hpp"

namespace tarnel::daemon {

common::Result<void> create_vm(const VmCreateArgs&) {
  return common::fail("Creating VMs is not available yet");
}

common::Result<void> configure_vm(const VmConfigureArgs&) {
  return common::fail("Configuring VMs is not available yet");
}

}  // namespace tarnel::daemon
