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
#include "virtualization/vm_lifecycle.hpp"

namespace tarnel::vz::fake {

// A scripted stand-in for a backend: each handle made by tarnel_vm_create is a FakeVm that the
// test reaches through fake::vm(handle) and that keeps answering its questions after destroy.
// The script is the machine's: its state, read once per state query and per look of teardown,
// walks through the script of the last thing done to it (start, stop request, forced stop);
// the last code of a script repeats. What the bridge makes of it is decided as the real backend
// decides (VmLifecycle): a start pending until its handler has run, one forced stop per VM,
// teardown that gives a machine up after VmLifecycle::stop_limit.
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
  // Set: the start's completion handler waits for finish_start() instead of running at once.
  bool start_handler_waits = false;
  // Set: the machine's forced stop completes with this error.
  std::optional<std::string> stop_error;
  // The backend's clock: the test moves it, and so does each wait of teardown.
  VmLifecycle::Clock::time_point now{};

  // What happened, in order: "start", "state", "request_stop", "force_stop", "read_metrics",
  // "destroy".
  std::vector<std::string> calls;
  // Forced stops the machine was given.
  int machine_stops = 0;
  bool destroyed = false;
  // Runs after each call has been answered (after destroy: while the handle is being
  // released), outside the fake's lock, with the call's name: a test acts at a given point of
  // the VM's life, for example by sending the process a signal.
  std::function<void(const std::string& call)> after_call;

  // Runs the start's completion handler held back by start_handler_waits.
  void finish_start(std::optional<std::string> error = std::nullopt);

  // The guest's telemetry connection: connect() replaces it, send() delivers bytes on it.
  void connect();
  void send(std::string bytes);
  bool connected() const { return connected_; }

  // Used by the fake's bridge functions.
  std::deque<std::int32_t> upcoming{TARNEL_VM_STOPPED};
  VmLifecycle lifecycle;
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
