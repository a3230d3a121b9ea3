/*
 * Decides one VM's start, stop and teardown outcomes from the bridge's state codes. The completion
 * handlers record failures, and take_forced_stop grants a single forced stop and starts the stop
 * deadline. state folds a recorded failure, a pending start and an overdue stop into one code.
 * teardown_over reuses state, so an overdue forced stop also ends teardown.
 */
#include "virtualization/vm_lifecycle.hpp"

#include "virtualization/bridge.h"

namespace tarnel::vz {
namespace {

bool stopped_or_stopping(std::int32_t machine_state) {
  return machine_state == TARNEL_VM_STOPPED || machine_state == TARNEL_VM_STOPPING;
}

}  // namespace

void VmLifecycle::start_finished(std::optional<std::string> error) {
  start_pending_ = false;
  if (error) failure_ = std::move(*error);
}

bool VmLifecycle::take_forced_stop(bool can_stop, Clock::time_point now) {
  // The deadline starts at the first call even when the stop is refused, so teardown cannot wait
  // forever on a machine that never becomes stoppable.
  if (!first_forced_stop_) first_forced_stop_ = now;
  if (stop_issued_ || !can_stop) return false;
  stop_issued_ = true;
  return true;
}

void VmLifecycle::stop_finished(std::optional<std::string> error, std::int32_t machine_state) {
  if (error && !stopped_or_stopping(machine_state)) failure_ = std::move(*error);
}

std::int32_t VmLifecycle::state(std::int32_t machine_state, Clock::time_point now,
                                std::string& message) {
  const bool settled = machine_state == TARNEL_VM_STOPPED || machine_state == TARNEL_VM_ERROR;
  // Example: a forced stop at t with the machine still running at t+10s records a failure that
  // then sticks; a stopped or error machine records none.
  if (!failure_ && !settled && first_forced_stop_ && now - *first_forced_stop_ >= stop_limit) {
    failure_ =
        "VM did not stop within " + std::to_string(stop_limit.count()) + "s of a forced stop";
  }
  if (failure_) {
    message = *failure_;
    return TARNEL_VM_ERROR;
  }
  if (machine_state == TARNEL_VM_ERROR) {
    message = "Unexpected virtual machine state";
    return TARNEL_VM_ERROR;
  }
  if (start_pending_ && machine_state == TARNEL_VM_STOPPED) return TARNEL_VM_STARTING;
  return machine_state;
}

bool VmLifecycle::teardown_over(std::int32_t machine_state, Clock::time_point now) {
  std::string ignored;
  const std::int32_t code = state(machine_state, now, ignored);
  return code == TARNEL_VM_STOPPED || code == TARNEL_VM_ERROR;
}

}  // namespace tarnel::vz
