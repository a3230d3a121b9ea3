#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnel::vz {

// What a backend decides about one VM's start, stops and teardown, apart from the framework
// that carries them out, so that the scripted fake of the tests decides alike. Machine states
// are the bridge's state codes (TARNEL_VM_ERROR: a state the bridge does not drive, among them
// the framework's error state). The backend serialises the calls (the VM's queue) and tells the
// time.
class VmLifecycle {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after the first forced stop a machine that has not stopped is given up: a stop that
  // never completes must not hold the runner, its sockets and teardown forever.
  static constexpr std::chrono::seconds stop_limit{10};
  // How often teardown looks whether the machine has stopped.
  static constexpr std::chrono::milliseconds teardown_poll{100};

  // The start was handed to the machine; until its completion handler has run, the VM counts as
  // starting even while the machine still reads stopped.
  void start_requested() { start_pending_ = true; }
  // The start's completion handler, with the framework's error if it failed.
  void start_finished(std::optional<std::string> error);

  // Whether to give the machine a forced stop now: once per VM, when it `can_stop`. The first
  // call starts stop_limit whether or not the machine could stop then.
  bool take_forced_stop(bool can_stop, Clock::time_point now);
  // The stop's completion handler. Its error is no failure when the machine is stopping or
  // stopped by then: the guest's own power-off or a graceful shutdown won the race.
  void stop_finished(std::optional<std::string> error, std::int32_t machine_state);

  // A failure the framework reported by itself, such as the VM stopping with an error.
  void fail(std::string message) { failure_ = std::move(message); }
  const std::optional<std::string>& failure() const { return failure_; }

  // The bridge's answer for `machine_state`: the recorded failure (TARNEL_VM_ERROR with its text
  // in `message`), starting while the start is pending, else the machine's state.
  std::int32_t state(std::int32_t machine_state, Clock::time_point now, std::string& message);

  // Teardown is over when the machine is stopped or the VM has failed, a forced stop that
  // outlived stop_limit included; until then teardown forces a stop (take_forced_stop) and
  // waits teardown_poll.
  bool teardown_over(std::int32_t machine_state, Clock::time_point now);

 private:
  std::optional<std::string> failure_;
  bool start_pending_ = false;
  bool stop_issued_ = false;
  std::optional<Clock::time_point> first_forced_stop_;
};

}  // namespace tarnel::vz
