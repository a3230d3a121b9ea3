#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/metrics.hpp"
#include "common/error.hpp"
#include "daemon/control/watch.hpp"
#include "daemon/runner/host_services.hpp"
#include "daemon/runner/sampler.hpp"
#include "daemon/store/vm_config.hpp"

namespace tarnel::daemon::runner {

// The VM's lifecycle state as the metrics show it.
enum class ReportedState { starting = 0, running = 1, stopping = 2, stopped = 3 };

// The instant of one update, on both clocks.
struct Moment {
  MonotonicTime monotonic;
  std::chrono::system_clock::time_point wall;

  static Moment now() {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
};

// Keeps the VM's metrics snapshot current and tells the guest runtime where the guest is. It
// owns the host services for as long as the VM runs.
class Reporter {
 public:
  // `vm_shares`: the shared roots the VM starts with.
  static common::Result<Reporter> create(const boost::asio::any_io_executor& executor,
                                         const std::filesystem::path& vm_root,
                                         const std::filesystem::path& vm_directory,
                                         const VmConfig& config,
                                         std::vector<shares::SharedRoot> vm_shares = {});

  // One poll of the VM: its state and, when a new one arrived, the guest's newest telemetry
  // line. Bad telemetry is ignored; it never stops anything.
  void update(ReportedState state, std::optional<std::string_view> telemetry, Moment now);

  // The snapshot as readers see it.
  Watch<api::Metrics> metrics() const { return metrics_; }
  Runtime& runtime() { return services_.runtime(); }

 private:
  Reporter(api::Metrics snapshot, Watch<api::Metrics> metrics, HostServices services,
           std::filesystem::path disk_image);

  void take_telemetry(std::string_view line, MonotonicTime now);
  void probe_disk(MonotonicTime now);

  // The last published snapshot: what an update leaves alone stays as it was.
  api::Metrics snapshot_;
  Watch<api::Metrics> metrics_;
  HostServices services_;
  std::filesystem::path disk_image_;
  std::optional<MonotonicTime> last_disk_probe_;
  Sampler sampler_;
};

}  // namespace tarnel::daemon::runner
