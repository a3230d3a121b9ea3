#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/error.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon::runner {

struct RunnerTiming {
  // How often the VM's state and telemetry are polled; bounds how late a stop is noticed.
  std::chrono::milliseconds poll_period{200};
  // From the first stop signal to the forced power-off.
  std::chrono::seconds grace{30};
};

// Runs the VM `name` of `store` in the foreground until it has stopped: prepares its seed,
// brings up the host services when asked, boots it, and turns SIGINT or SIGTERM into a
// graceful shutdown with a forced power-off after the grace period. The caller holds the VM's
// lock. On every way out the VM is destroyed first, then the host services are stopped.
boost::asio::awaitable<common::Result<void>> run_in_foreground(const VmStore& store,
                                                               std::string name, bool host_services,
                                                               RunnerTiming timing = {});

}  // namespace tarnel::daemon::runner
