/*
 * Drives one VM through its life with one step per wake-up. step reads the state, feeds the
 * reporter when there is one, logs running once, and reports true once the VM is stopped. After
 * the first stop signal, act_on_stop sends a single graceful request, then forces power off on
 * each later step once the grace period is over.
 */
#include "daemon/runner/vm_watch.hpp"

#include <array>

#include "common/log.hpp"
#include "daemon/runner/platform_words.hpp"
#include "virtualization/telemetry_buffer.hpp"

namespace tarnel::daemon::runner {
namespace {

namespace log = common::log;

}  // namespace

common::Result<bool> VmWatch::step(bool signalled, Moment now) {
  // Only the first signal counts: the grace period is timed from it, and later signals change
  // nothing.
  if (signalled && !first_signal_) first_signal_ = now.monotonic;
  auto state = vm_.state();
  if (!state) return std::unexpected(state.error());
  // Metrics are fed before the stopped check, so the final stopped state is published too.
  if (reporter_ != nullptr) feed_metrics(*state, now);

  if (*state == vz::VmState::stopped) {
    log::info(log_target(), "VM stopped", {{"vm", name_}});
    return true;
  }
  if (*state == vz::VmState::running && !running_logged_) {
    running_logged_ = true;
    log::info(log_target(), "VM is running; guest boot/provisioning progress is in serial.log",
              {{"vm", name_}});
  }
  // A VM that stays in the stopping state is powered off like one that stays running: a
  // backend may report a shutdown in progress that the guest never finishes.
  if (first_signal_ && *state != vz::VmState::starting) act_on_stop(*state, now.monotonic);
  return false;
}

void VmWatch::feed_metrics(vz::VmState state, Moment now) {
  ReportedState reported = ReportedState::stopped;
  switch (state) {
    case vz::VmState::starting:
      reported = ReportedState::starting;
      break;
    case vz::VmState::running:
      // A VM still running after a signal is shown as stopping.
      reported = first_signal_ ? ReportedState::stopping : ReportedState::running;
      break;
    case vz::VmState::stopping:
      reported = ReportedState::stopping;
      break;
    case vz::VmState::stopped:
      break;
  }
  std::array<char, vz::TelemetryBuffer::limit> buffer{};
  auto line = vm_.read_metrics(buffer);
  // An empty line means no new telemetry on this step, and the reporter keeps the sample it has.
  reporter_->update(reported, line.empty() ? std::nullopt : std::optional(line), now);
}

void VmWatch::act_on_stop(vz::VmState state, MonotonicTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *first_signal_);
  if (elapsed < grace_) {
    // Within grace, at most one request is sent, and only while the VM is running; a VM already
    // stopping is left to finish on its own.
    if (request_made_ || state != vz::VmState::running) return;
    request_made_ = true;
    if (auto requested = vm_.request_stop(); requested) {
      log::info(log_target(), "Guest shutdown requested", {{"vm", name_}});
    } else {
      log::warn(log_target(), "Guest shutdown unavailable; waiting for force-stop timeout",
                {{"error", requested.error().message()}});
    }
    return;
  }
  if (!timeout_warned_) {
    timeout_warned_ = true;
    log::warn(log_target(),
              "Guest did not stop within 30s; forcing power off (unsaved guest data may be lost)",
              {{"vm", name_}});
  }
  // Past grace, force_stop is called on every step until a step sees the VM stopped.
  vm_.force_stop();
}

}  // namespace tarnel::daemon::runner
