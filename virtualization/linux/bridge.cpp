// The bridge's seven functions backed by the Linux sandbox.
#include "virtualization/bridge.h"

#include <string>

#include "virtualization/bridge_text.hpp"
#include "virtualization/create_arguments.hpp"
#include "virtualization/linux/linux_vm.hpp"

namespace {

using tarnel::vz::write_message;
using tarnel::vz::linux_sandbox::LinuxVm;

// The handle is the LinuxVm that tarnel_vm_create allocated, and each entry point casts it back
// here.
LinuxVm& vm(tarnel_vm_handle handle) { return *static_cast<LinuxVm*>(handle); }

}  // namespace

extern "C" {

tarnel_vm_handle tarnel_vm_create(const char* directory, uint32_t cpu_count, uint64_t memory_bytes,
                                  const char* mac_address, const char* shared_roots_json,
                                  char* error, size_t error_size) {
  // The checks run in order: directory, MAC, then shared roots. Only the first failure's message
  // is written, and no LinuxVm is built.
  if (!tarnel::vz::is_utf8(directory)) {
    write_message(error, error_size, "Invalid UTF-8 VM directory");
    return nullptr;
  }
  if (!tarnel::vz::is_mac_address(mac_address)) {
    write_message(error, error_size, "Invalid persisted MAC address");
    return nullptr;
  }
  auto shares = tarnel::vz::parse_shared_roots(shared_roots_json);
  if (!shares) {
    write_message(error, error_size, shares.error().message());
    return nullptr;
  }
  // The caller owns this allocation through the handle until tarnel_vm_destroy deletes it.
  return new LinuxVm(directory, cpu_count, memory_bytes, mac_address, std::move(*shares));
}

void tarnel_vm_start(tarnel_vm_handle handle) { vm(handle).start(); }

int32_t tarnel_vm_state(tarnel_vm_handle handle, char* error, size_t error_size) {
  std::string message;
  // The message is copied out only for TARNEL_VM_ERROR; other codes leave the caller's buffer
  // untouched.
  int32_t code = vm(handle).state(message);
  if (code == TARNEL_VM_ERROR) write_message(error, error_size, message);
  return code;
}

int32_t tarnel_vm_request_stop(tarnel_vm_handle handle, char* error, size_t error_size) {
  // Maps the Result to the header's 1-or-0 rule, and puts the refusal's text in the buffer.
  if (auto requested = vm(handle).request_stop(); !requested) {
    write_message(error, error_size, requested.error().message());
    return 0;
  }
  return 1;
}

void tarnel_vm_force_stop(tarnel_vm_handle handle) { vm(handle).force_stop(); }

size_t tarnel_vm_read_metrics(tarnel_vm_handle handle, char* out, size_t out_size) {
  // The length is returned as it is; 0 means no new complete line.
  return vm(handle).read_metrics(out, out_size);
}

void tarnel_vm_destroy(tarnel_vm_handle handle) {
  // The VM is stopped and released before the object is deleted. The handle must never be used
  // after this call.
  vm(handle).stop_and_release();
  delete &vm(handle);
}

}  // extern "C"
