#pragma once

namespace tarnel::vz::linux_sandbox {

// The guest's PID 1 once the guest is up: starts its services (`rc-service --boot`, which also
// runs the seed's runcmd on a new instance), copies what the guest writes to its console
// (/dev/hvc0) into serial.log and reaps orphans. On SIGTERM (a stop request, or the daemon's
// death) it stops the services, the last started first, and returns the exit status once they
// have stopped; the processes left then end with the PID namespace. `serial_log` is open for
// appending.
int run_init_loop(int serial_log);

}  // namespace tarnel::vz::linux_sandbox
