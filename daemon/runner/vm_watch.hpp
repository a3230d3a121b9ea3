#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "daemon/runner/reporter.hpp"
#include "virtualization/virtual_machine.hpp"

namespace tarnel::daemon::runner {

// What the runner does at each wake-up while its VM exists: asks the VM's state, feeds the
// metrics, and turns the first stop signal into a graceful shutdown request, then into a forced
// power-off once `grace` has passed since that signal.
class VmWatch {
 public:
  VmWatch(vz::VirtualMachine& vm, std::string name, Reporter* reporter, std::chrono::seconds grace)
      : vm_(vm), name_(std::move(name)), reporter_(reporter), grace_(grace) {}

  // One wake-up, `signalled` when a stop signal came since the last one. True once the VM is
  // seen stopped; a failure the bridge reports ends the watch with that error.
  common::Result<bool> step(bool signalled, Moment now);

 private:
  void feed_metrics(vz::VmState state, Moment now);
  void act_on_stop(vz::VmState state, MonotonicTime now);

  vz::VirtualMachine& vm_;
  std::string name_;
  Reporter* reporter_;  // none when the VM runs without host services
  std::chrono::seconds grace_;

  std::optional<MonotonicTime> first_signal_;
  bool request_made_ = false;
  bool running_logged_ = false;
  bool timeout_warned_ = false;
};

}  // namespace tarnel::daemon::runner
