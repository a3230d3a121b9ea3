// The bridge's seven functions backed by Apple's Virtualization framework. Each runs its work on
// the VM's serial queue, which also delivers the framework's callbacks, so calls from any of the
// daemon's threads are serialised with each other and with the framework.
#include "virtualization/bridge.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "virtualization/bridge_text.hpp"
#import "virtualization/macos/tarnel_vm.h"
#import "virtualization/macos/vm_configuration.h"
#include "virtualization/telemetry_buffer.hpp"
#include "virtualization/vm_lifecycle.hpp"

namespace {

using tarnel::vz::VmLifecycle;
using tarnel::vz::write_message;

// The guest's telemetry program connects to this vsock port.
constexpr uint32_t metrics_port = 1024;

TarnelVM* as_vm(tarnel_vm_handle handle) { return (__bridge TarnelVM*)handle; }

std::string utf8(NSString* text) { return text.length > 0 ? text.UTF8String : ""; }

std::string describe(NSException* exception) {
  const std::string reason = utf8(exception.reason);
  return utf8(exception.name) + (reason.empty() ? "" : ": " + reason);
}

// Blocks the caller until `work` has run on the VM's queue. An Objective-C exception (the
// framework's answer to a value it refuses) must not unwind through dispatch_sync, which would
// end the process: it ends `work` instead, and `failed` gets its text on the queue.
template <class Work, class Failed>
void on_queue(TarnelVM* vm, const Work& work, const Failed& failed) {
  dispatch_sync(vm.queue, ^{
    @autoreleasepool {
      @try {
        work();
      } @catch (NSException* exception) {
        failed(describe(exception));
      }
    }
  });
}

// For the functions without an error buffer: the next state query reports the exception.
template <class Work>
void on_queue(TarnelVM* vm, const Work& work) {
  on_queue(vm, work, [vm](const std::string& text) { vm.lifecycle.fail(text); });
}

int32_t machine_state(VZVirtualMachine* machine) {
  switch (machine.state) {
    case VZVirtualMachineStateStopped:
      return TARNEL_VM_STOPPED;
    case VZVirtualMachineStateRunning:
      return TARNEL_VM_RUNNING;
    case VZVirtualMachineStateStarting:
      return TARNEL_VM_STARTING;
    case VZVirtualMachineStateStopping:
      return TARNEL_VM_STOPPING;
    default:
      return TARNEL_VM_ERROR;
  }
}

std::optional<std::string> failure_text(NSError* error) {
  if (error == nil) return std::nullopt;
  return utf8(TarnelDescribeError(error));
}

// Apple's description of a failed start often says only that it failed; the reason says why.
std::optional<std::string> start_failure_text(NSError* error) {
  if (error == nil) return std::nullopt;
  return tarnel::vz::with_reason(utf8(TarnelDescribeError(error)),
                                 utf8(error.localizedFailureReason));
}

// Must run on the queue. The machine gets at most one stop: a second one, like one that races
// the guest's own power-off, can only fail.
void force_stop(TarnelVM* vm) {
  if (!vm.lifecycle.take_forced_stop(vm.machine.canStop, VmLifecycle::Clock::now())) return;
  [vm.machine stopWithCompletionHandler:^(NSError* error) {
    vm.lifecycle.stop_finished(failure_text(error), machine_state(vm.machine));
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
    on_queue(
        vm,
        [&] {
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
          vm.machine = [[VZVirtualMachine alloc] initWithConfiguration:*configuration
                                                                 queue:vm.queue];
          vm.machine.delegate = vm;
          [vm listenForMetricsOnPort:metrics_port];
          created = true;
        },
        [&](const std::string& text) { write_message(error, error_size, text); });
    return created ? (__bridge_retained tarnel_vm_handle)vm : nullptr;
  }
}

void tarnel_vm_start(tarnel_vm_handle handle) {
  TarnelVM* vm = as_vm(handle);
  on_queue(vm, [vm] {
    if (!vm.machine.canStart) {
      vm.lifecycle.fail("VM is not in a startable state");
      return;
    }
    vm.lifecycle.start_requested();
    [vm.machine startWithCompletionHandler:^(NSError* failure) {
      vm.lifecycle.start_finished(start_failure_text(failure));
    }];
  });
}

int32_t tarnel_vm_state(tarnel_vm_handle handle, char* error, size_t error_size) {
  TarnelVM* vm = as_vm(handle);
  int32_t code = TARNEL_VM_ERROR;
  on_queue(
      vm,
      [&] {
        std::string message;
        code = vm.lifecycle.state(machine_state(vm.machine), VmLifecycle::Clock::now(), message);
        if (code == TARNEL_VM_ERROR) write_message(error, error_size, message);
      },
      [&](const std::string& text) { write_message(error, error_size, text); });
  return code;
}

int32_t tarnel_vm_request_stop(tarnel_vm_handle handle, char* error, size_t error_size) {
  TarnelVM* vm = as_vm(handle);
  bool requested = false;
  on_queue(
      vm,
      [&] {
        NSError* failure = nil;
        if (vm.machine.canRequestStop) requested = [vm.machine requestStopWithError:&failure];
        if (requested) return;
        NSString* reason = failure.localizedDescription;
        write_message(error, error_size,
                      reason.length > 0 ? utf8(reason) : "Guest cannot accept a shutdown request");
      },
      [&](const std::string& text) { write_message(error, error_size, text); });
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

// A machine that does not stop is given up once the VM has failed or the forced stop has
// outlived its limit: the daemon must still end and remove its sockets.
void tarnel_vm_destroy(tarnel_vm_handle handle) {
  @autoreleasepool {
    // Takes back the reference that create handed out; the handle is never used again.
    TarnelVM* vm = (__bridge_transfer TarnelVM*)handle;
    for (;;) {
      bool over = false;
      on_queue(vm, [&] {
        over = vm.lifecycle.teardown_over(machine_state(vm.machine), VmLifecycle::Clock::now());
        if (!over) force_stop(vm);
      });
      if (over) break;
      std::this_thread::sleep_for(VmLifecycle::teardown_poll);
    }
    on_queue(vm, [vm] {
      [vm closeMetricsConnection];
      vm.machine.delegate = nil;
      vm.machine = nil;
    });
  }
}

}  // extern "C"
