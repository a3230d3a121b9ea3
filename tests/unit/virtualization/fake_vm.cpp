/*
 * Implements the C bridge functions (tarnel_vm_*) as a scripted fake: each handle is a heap Box
 * holding a shared_ptr to a FakeVm, so a test that keeps its own pointer can still read the fake
 * after destroy. Every bridge call locks the fake's mutex, records its name in `calls`, and
 * advances the scripted machine state through `upcoming` while VmLifecycle decides what the caller
 * sees. It then releases the lock and runs `after_call`. A process-wide hook, installed by
 * CreationHook, hands each newly created fake to the test before its handle is returned.
 */
#include "tests/unit/virtualization/fake_vm.hpp"

#include <cstdio>
#include <utility>

#include "virtualization/create_arguments.hpp"

namespace tarnel::vz::fake {
namespace {

// The handle: a box holding the test's shared view of the fake.
struct Box {
  std::shared_ptr<FakeVm> vm;
};

void write_message(char* buffer, std::size_t size, const std::string& text) {
  // "%s" keeps any '%' in the text from being treated as a format; snprintf truncates to size−1
  // bytes plus NUL. A size of 0 writes nothing.
  if (size > 0) std::snprintf(buffer, size, "%s", text.c_str());
}

// The one creation hook in force, if any.
std::function<void(const std::shared_ptr<FakeVm>&)>& creation_hook() {
  // Function-local static, so there is one hook per process: a new CreationHook replaces it, and
  // either one's destructor clears it.
  static std::function<void(const std::shared_ptr<FakeVm>&)> hook;
  return hook;
}

// Hands `call` to the test's hook outside the fake's lock.
void notify(const std::shared_ptr<FakeVm>& fake, const std::string& call) {
  // Runs after the lock is released, because std::mutex is not recursive and a hook that calls
  // back into a bridge function would otherwise deadlock.
  if (fake->after_call) fake->after_call(call);
}

// The machine's state at this look; a failure the test set has reached the backend by then.
std::int32_t machine_state(FakeVm& fake) {
  // A failure set by the test reaches the lifecycle before the state is computed.
  if (fake.failure) fake.lifecycle.fail(*fake.failure);
  std::int32_t code = fake.upcoming.front();
  // Pops only while more than one code remains, so the last code repeats. For example, on_start
  // {STARTING, RUNNING} gives STARTING once and then RUNNING forever.
  if (fake.upcoming.size() > 1) fake.upcoming.pop_front();
  return code;
}

void force_stop(FakeVm& fake) {
  // When the lifecycle refuses the forced stop, the script, stop count and clock stay as they
  // were.
  if (!fake.lifecycle.take_forced_stop(fake.upcoming.front() != TARNEL_VM_STOPPED, fake.now)) {
    return;
  }
  ++fake.machine_stops;
  fake.upcoming = fake.on_force_stop;
  // The forced stop completes with the test's stop_error and the first code of the new script.
  fake.lifecycle.stop_finished(fake.stop_error, fake.upcoming.front());
}

}  // namespace

void FakeVm::finish_start(std::optional<std::string> error) {
  std::lock_guard lock(mutex);
  lifecycle.start_finished(std::move(error));
}

void FakeVm::connect() {
  std::lock_guard lock(mutex);
  connected_ = true;
  // Bytes from an earlier connection are dropped, so they never mix into the new one.
  inbox.clear();
  telemetry.clear();
}

void FakeVm::send(std::string bytes) {
  std::lock_guard lock(mutex);
  inbox += bytes;
}

// The handle must not yet be destroyed, because destroy deletes the Box; tests keep the returned
// shared_ptr to inspect the fake afterwards.
std::shared_ptr<FakeVm> vm(tarnel_vm_handle handle) { return static_cast<Box*>(handle)->vm; }

CreationHook::CreationHook(std::function<void(const std::shared_ptr<FakeVm>&)> prepare) {
  creation_hook() = std::move(prepare);
}

CreationHook::~CreationHook() { creation_hook() = nullptr; }

}  // namespace tarnel::vz::fake

using tarnel::vz::fake::Box;
using tarnel::vz::fake::FakeVm;
using tarnel::vz::fake::notify;

extern "C" {

tarnel_vm_handle tarnel_vm_create(const char* directory, uint32_t cpu_count, uint64_t memory_bytes,
                                  const char* mac_address, const char* shared_roots_json,
                                  char* error, size_t error_size) {
  // Both checks run before anything is allocated, so a rejected create makes no FakeVm and never
  // calls the hook.
  if (!tarnel::vz::is_mac_address(mac_address)) {
    tarnel::vz::fake::write_message(error, error_size, "Invalid persisted MAC address");
    return nullptr;
  }
  if (auto shares = tarnel::vz::parse_shared_roots(shared_roots_json); !shares) {
    tarnel::vz::fake::write_message(error, error_size, shares.error().message());
    return nullptr;
  }
  auto fake = std::make_shared<FakeVm>();
  fake->directory = directory;
  fake->cpus = cpu_count;
  fake->memory_bytes = memory_bytes;
  fake->mac_address = mac_address;
  fake->shares_json = shared_roots_json;
  // The hook runs before the handle is returned, so the test can script the fake before any bridge
  // call reaches it.
  if (auto& hook = tarnel::vz::fake::creation_hook()) hook(fake);
  return new Box{std::move(fake)};
}

void tarnel_vm_start(tarnel_vm_handle handle) {
  auto fake = tarnel::vz::fake::vm(handle);
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back("start");
    // A start is accepted only when the current code is STOPPED; otherwise the lifecycle records
    // the failure and the script is left unchanged.
    if (fake->upcoming.front() != TARNEL_VM_STOPPED) {
      fake->lifecycle.fail("VM is not in a startable state");
    } else {
      fake->upcoming = fake->on_start;
      fake->lifecycle.start_requested();
      // Without start_handler_waits the completion runs at once; with it, the start stays pending
      // until finish_start().
      if (!fake->start_handler_waits) fake->lifecycle.start_finished(std::nullopt);
    }
  }
  notify(fake, "start");
}

int32_t tarnel_vm_state(tarnel_vm_handle handle, char* error, size_t error_size) {
  auto fake = tarnel::vz::fake::vm(handle);
  int32_t code = TARNEL_VM_ERROR;
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back("state");
    std::string message;
    // Each state query consumes one step of the script.
    code = fake->lifecycle.state(tarnel::vz::fake::machine_state(*fake), fake->now, message);
    if (code == TARNEL_VM_ERROR) tarnel::vz::fake::write_message(error, error_size, message);
  }
  notify(fake, "state");
  return code;
}

int32_t tarnel_vm_request_stop(tarnel_vm_handle handle, char* error, size_t error_size) {
  auto fake = tarnel::vz::fake::vm(handle);
  int32_t asked = 1;
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back("request_stop");
    // A refusal returns 0 and keeps the current script; an empty refusal text selects the default
    // message.
    if (fake->stop_refusal) {
      tarnel::vz::fake::write_message(error, error_size,
                                      fake->stop_refusal->empty()
                                          ? "Guest cannot accept a shutdown request"
                                          : *fake->stop_refusal);
      asked = 0;
    } else {
      fake->upcoming = fake->on_stop_request;
    }
  }
  notify(fake, "request_stop");
  return asked;
}

void tarnel_vm_force_stop(tarnel_vm_handle handle) {
  auto fake = tarnel::vz::fake::vm(handle);
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back("force_stop");
    tarnel::vz::fake::force_stop(*fake);
  }
  notify(fake, "force_stop");
}

size_t tarnel_vm_read_metrics(tarnel_vm_handle handle, char* out, size_t out_size) {
  auto fake = tarnel::vz::fake::vm(handle);
  size_t length = 0;
  {
    std::lock_guard lock(fake->mutex);
    fake->calls.push_back("read_metrics");
    if (fake->connected_) {
      // exchange empties the inbox as it hands it to the buffer, which writes at most out_size
      // bytes to out and may ask to drop the connection.
      auto taken = fake->telemetry.take(std::exchange(fake->inbox, {}), out, out_size);
      if (taken.drop_connection) fake->connected_ = false;
      length = taken.length;
    }
  }
  notify(fake, "read_metrics");
  return length;
}

// Teardown as the real backend's: each wait moves the fake's clock instead of sleeping.
void tarnel_vm_destroy(tarnel_vm_handle handle) {
  auto* box = static_cast<Box*>(handle);
  FakeVm& fake = *box->vm;
  {
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back("destroy");
    // Each look consumes one script step and each forced stop is offered before the clock moves by
    // teardown_poll, so the loop ends once the lifecycle says teardown is over.
    while (!fake.lifecycle.teardown_over(tarnel::vz::fake::machine_state(fake), fake.now)) {
      tarnel::vz::fake::force_stop(fake);
      fake.now += tarnel::vz::VmLifecycle::teardown_poll;
    }
    fake.destroyed = true;
    fake.connected_ = false;
  }
  // Notified through box->vm before the Box is deleted; the FakeVm itself survives through the
  // test's own shared_ptr.
  notify(box->vm, "destroy");
  delete box;
}

}  // extern "C"
