/* The seven flat functions through which the daemon drives its VM. Each platform backend
 * implements them (the Virtualization framework on macOS, a sandbox on the host kernel on
 * Linux); everything above them is written against this header only, so that a scripted fake
 * can stand in for a backend in unit tests.
 *
 * Functions that can fail take a caller-owned buffer and write a NUL-terminated UTF-8 message
 * into it; nothing is written when the size is 0. Calls on one handle may come from any thread
 * and are serialised by the backend. */
#ifndef TARNEL_VIRTUALIZATION_BRIDGE_H
#define TARNEL_VIRTUALIZATION_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A VM owned by a backend; released by tarnel_vm_destroy, after which it is never used again. */
typedef void* tarnel_vm_handle;

/* State codes of tarnel_vm_state. */
enum {
  TARNEL_VM_STOPPED = 0,
  TARNEL_VM_RUNNING = 1,
  TARNEL_VM_STARTING = 2,
  TARNEL_VM_STOPPING = 3,
  TARNEL_VM_ERROR = 4,
};

/* Builds the VM from what `directory` holds; null with the message on failure. */
tarnel_vm_handle tarnel_vm_create(const char* directory, uint32_t cpu_count, uint64_t memory_bytes,
                                  const char* mac_address, const char* shared_roots_json,
                                  char* error, size_t error_size);

/* Starts the VM; a failure is reported by the next tarnel_vm_state. */
void tarnel_vm_start(tarnel_vm_handle vm);

/* One of the state codes above; TARNEL_VM_ERROR with the recorded failure's message. */
int32_t tarnel_vm_state(tarnel_vm_handle vm, char* error, size_t error_size);

/* 1 when the guest was asked to shut down, 0 with a message otherwise. */
int32_t tarnel_vm_request_stop(tarnel_vm_handle vm, char* error, size_t error_size);

/* Stops the VM without asking the guest; a failure is reported by the next tarnel_vm_state. */
void tarnel_vm_force_stop(tarnel_vm_handle vm);

/* Copies the newest complete telemetry line (without its line feed) into `out` and returns its
 * length, or returns 0 when no new complete line has arrived. */
size_t tarnel_vm_read_metrics(tarnel_vm_handle vm, char* out, size_t out_size);

/* Stops the VM if it still runs, waits for it, releases everything it holds and the handle. */
void tarnel_vm_destroy(tarnel_vm_handle vm);

#ifdef __cplusplus
}
#endif

#endif
