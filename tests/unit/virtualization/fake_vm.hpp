#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "virtualization/bridge.h"
#include "virtualization/telemetry_buffer.hpp"

namespace tarnel::vz::fake {

// A scripted stand-in for a backend: each handle made by tarnel_vm_create is a FakeVm that the
// test reaches through fake::vm(handle) and that keeps answering its questions after destroy.
// State queries walk through the script of the last lifecycle call (start, request_stop,
// force_stop), one code per query; the last code of a script repeats.
struct FakeVm {
  std::mutex mutex;

  // What create was given.
  std::string directory;
  std::uint32_t cpus = 0;
  std::uint64_t memory_bytes = 0;
  std::string mac_address;
  std::string shares_json;

  // The script.
  std::deque<std::int32_t> on_start{TARNEL_VM_STARTING, TARNEL_VM_RUNNING};
  std::deque<std::int32_t> on_stop_request{TARNEL_VM_STOPPING, TARNEL_VM_STOPPED};
  std::deque<std::int32_t> on_force_stop{TARNEL_VM_STOPPED};
  // Set: request_stop refuses with this text (empty: the bridge's default text).
  std::optional<std::string> stop_refusal;
  // Set: every state query reports the error, as after a backend failure.
  std::optional<std::string> failure;

  // What happened, in order: "start", "state", "request_stop", "force_stop", "read_metrics",
  // "destroy".
  std::vector<std::string> calls;
  bool destroyed = false;
  // Runs after each call has been answered (after destroy: while the handle is being
  // released), outside the fake's lock, with the call's name: a test acts at a given point of
  // the VM's life, for example by sending the process a signal.
  std::function<void(const std::string& call)> after_call;

  // The guest's telemetry connection: connect() replaces it, send() delivers bytes on it.
  void connect();
  void send(std::string bytes);
  bool connected() const { return connected_; }

  // Used by the fake's bridge functions.
  std::deque<std::int32_t> upcoming{TARNEL_VM_STOPPED};
  bool connected_ = false;
  std::string inbox;
  TelemetryBuffer telemetry;
};

std::shared_ptr<FakeVm> vm(tarnel_vm_handle handle);

// For code that creates its VM itself: while it is kept, every VM that tarnel_vm_create makes is
// handed to `prepare` before the handle is returned, so the test can script it and keep it.
class CreationHook {
 public:
  explicit CreationHook(std::function<void(const std::shared_ptr<FakeVm>&)> prepare);
  CreationHook(const CreationHook&) = delete;
  CreationHook& operator=(const CreationHook&) = delete;
  ~CreationHook();
};

}  // namespace tarnel::vz::fake
