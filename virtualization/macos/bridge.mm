// The bridge's seven functions backed by Apple's Virtualization framework. Each runs its work on
// the VM's serial queue, which also delivers the framework's callbacks, so calls from any of the
// daemon's threads are serialised with each other and with the framework.
#include "virtualization/bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "virtualization/bridge_text.hpp"
#import "virtualization/macos/tarnel_vm.h"
#import "virtualization/macos/vm_configuration.h"
#include "virtualization/telemetry_buffer.hpp"

namespace {

using tarnel::vz::write_message;

// The guest's telemetry program connects to this vsock port.
constexpr uint32_t metrics_port = 1024;
// How often destroy looks whether the VM has stopped.
constexpr useconds_t stop_poll_microseconds = 100'000;

TarnelVM* as_vm(tarnel_vm_handle handle) { return (__bridge TarnelVM*)handle; }

std::string utf8(NSString* text) { return text.UTF8String; }

// Blocks the caller until `work` has run on the VM's queue.
template <class Work>
void on_queue(TarnelVM* vm, const Work& work) {
  dispatch_sync(vm.queue, ^{
    @autoreleasepool {
      work();
    }
  });
}

// Must run on the queue.
void force_stop(TarnelVM* vm) {
  if (!vm.machine.canStop) return;
  [vm.machine stopWithCompletionHandler:^(NSError* error) {
    if (error != nil) vm.failure = TarnelDescribeError(error);
  }];
}

}  // namespace

extern "C" {

tarnel_vm_handle tarnel_vm_create(const char* directory, uint32_t cpu_count, uint64_t memory_bytes,
                                  const char* mac_address, const char* shared_roots_json,
                                  char* error, size_t error_size) {
  @autoreleasepool {
    if (!VZVirtualMachine.isSupported) {
      write_message(error, error_size, "Virtualization is not supported on this host");
      return nullptr;
    }
    TarnelVM* vm = [[TarnelVM alloc] init];
    vm.queue = dispatch_queue_create("dev.tarnel.vm", DISPATCH_QUEUE_SERIAL);
    bool created = false;
    on_queue(vm, [&] {
      NSString* path = [NSString stringWithUTF8String:directory];
      if (path == nil) {
        write_message(error, error_size, "Invalid UTF-8 VM directory");
        return;
      }
      auto configuration = tarnel::vz::macos::make_configuration(
          path, cpu_count, memory_bytes, [NSString stringWithUTF8String:mac_address],
          shared_roots_json);
      if (!configuration) {
        write_message(error, error_size, configuration.error().message());
        return;
      }
      vm.machine = [[VZVirtualMachine alloc] initWithConfiguration:*configuration queue:vm.queue];
      vm.machine.delegate = vm;
      [vm listenForMetricsOnPort:metrics_port];
      created = true;
    });
    return created ? (__bridge_retained tarnel_vm_handle)vm : nullptr;
  }
}

void tarnel_vm_start(tarnel_vm_handle handle) {
  TarnelVM* vm = as_vm(handle);
  on_queue(vm, [vm] {
    if (!vm.machine.canStart) {
      vm.failure = @"VM is not in a startable state";
      return;
    }
    [vm.machine startWithCompletionHandler:^(NSError* failure) {
      if (failure != nil) vm.failure = TarnelDescribeError(failure);
    }];
  });
}

int32_t tarnel_vm_state(tarnel_vm_handle handle, char* error, size_t error_size) {
  TarnelVM* vm = as_vm(handle);
  int32_t code = TARNEL_VM_ERROR;
  on_queue(vm, [&] {
    if (vm.failure != nil) {
      write_message(error, error_size, utf8(vm.failure));
      return;
    }
    switch (vm.machine.state) {
      case VZVirtualMachineStateStopped:
        code = TARNEL_VM_STOPPED;
        return;
      case VZVirtualMachineStateRunning:
        code = TARNEL_VM_RUNNING;
        return;
      case VZVirtualMachineStateStarting:
        code = TARNEL_VM_STARTING;
        return;
      case VZVirtualMachineStateStopping:
        code = TARNEL_VM_STOPPING;
        return;
      default:
        write_message(error, error_size, "Unexpected virtual machine state");
        return;
    }
  });
  return code;
}

int32_t tarnel_vm_request_stop(tarnel_vm_handle handle, char* error, size_t error_size) {
  TarnelVM* vm = as_vm(handle);
  bool requested = false;
  on_queue(vm, [&] {
    NSError* failure = nil;
    if (vm.machine.canRequestStop) requested = [vm.machine requestStopWithError:&failure];
    if (requested) return;
    NSString* reason = failure.localizedDescription;
    write_message(error, error_size,
                  reason.length > 0 ? utf8(reason) : "Guest cannot accept a shutdown request");
  });
  return requested ? 1 : 0;
}

void tarnel_vm_force_stop(tarnel_vm_handle handle) {
  TarnelVM* vm = as_vm(handle);
  on_queue(vm, [vm] { force_stop(vm); });
}

size_t tarnel_vm_read_metrics(tarnel_vm_handle handle, char* out, size_t out_size) {
  TarnelVM* vm = as_vm(handle);
  size_t length = 0;
  on_queue(vm, [&] {
    if (vm.metricsConnection == nil) return;
    char received[tarnel::vz::telemetry_line_limit];
    const ssize_t count =
        recv(vm.metricsConnection.fileDescriptor, received, sizeof received, MSG_DONTWAIT);
    if (count > 0) {
      [vm.metricsBuffer appendBytes:received length:static_cast<NSUInteger>(count)];
    } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      [vm closeMetricsConnection];
      return;
    }
    NSMutableData* pending = vm.metricsBuffer;
    auto scan = tarnel::vz::scan_telemetry(
        {static_cast<const char*>(pending.bytes), pending.length}, out, out_size);
    if (scan.drop_connection) {
      [vm closeMetricsConnection];
    } else {
      [pending replaceBytesInRange:NSMakeRange(0, scan.consumed) withBytes:nullptr length:0];
    }
    length = scan.length;
  });
  return length;
}

void tarnel_vm_destroy(tarnel_vm_handle handle) {
  @autoreleasepool {
    // Takes back the reference that create handed out; the handle is never used again.
    TarnelVM* vm = (__bridge_transfer TarnelVM*)handle;
    for (;;) {
      bool stopped = false;
      on_queue(vm, [&] {
        const VZVirtualMachineState state = vm.machine.state;
        stopped = state == VZVirtualMachineStateStopped || state == VZVirtualMachineStateError;
        if (!stopped) force_stop(vm);
      });
      if (stopped) break;
      usleep(stop_poll_microseconds);
    }
    on_queue(vm, [vm] {
      [vm closeMetricsConnection];
      vm.machine.delegate = nil;
      vm.machine = nil;
    });
  }
}

}  // extern "C"
