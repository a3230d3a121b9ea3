#pragma once

namespace tarnel::vz::linux_sandbox {

// The guest's PID 1 once the guest is up: copies what the guest writes to its console
// (/dev/hvc0) into serial.log, reaps orphans, and on SIGTERM (a stop request, or the daemon's
// death) shuts the guest down and returns the exit status. `serial_log` is open for appending.
int run_init_loop(int serial_log);

}  // namespace tarnel::vz::linux_sandbox
