#include "daemon/runner/reporter.hpp"

#include <sys/stat.h>

#include <limits>

#include "common/log.hpp"

namespace tarnel::daemon::runner {
namespace {

namespace log = common::log;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::uint64_t gib = 1ull << 30;
// The host disk's metadata is read at most this often; updates come five times a second.
constexpr std::chrono::seconds disk_probe_interval{2};

const char* state_name(ReportedState state) {
  switch (state) {
    case ReportedState::starting:
      return "starting";
    case ReportedState::running:
      return "running";
    case ReportedState::stopping:
      return "stopping";
    case ReportedState::stopped:
      return "stopped";
  }
  return "stopped";
}

// The guest's NAT network hands out private addresses only; anything else in a sample is not
// where the guest can be reached, and the transport must not be pointed at it.
bool is_private(boost::asio::ip::address_v4 address) {
  const std::uint32_t bits = address.to_uint();
  return (bits >> 24) == 10 || (bits >> 20) == 0xac1 || (bits >> 16) == 0xc0a8;
}

// Bytes the sparse image really occupies on the host, or nothing when it cannot be read.
std::optional<std::uint64_t> allocated_bytes(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const auto blocks = static_cast<std::uint64_t>(status.st_blocks);
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return blocks > most / 512 ? most : blocks * 512;
}

}  // namespace

common::Result<Reporter> Reporter::create(const boost::asio::any_io_executor& executor,
                                          const std::filesystem::path& vm_root,
                                          const std::filesystem::path& vm_directory,
                                          const VmConfig& config,
                                          std::vector<shares::SharedRoot> vm_shares) {
  api::Metrics initial;
  initial.vm_name = config.name;
  initial.state = state_name(ReportedState::starting);
  initial.cpu_limit = config.cpus;
  initial.memory_limit_bytes = config.memory_bytes();
  initial.disk_capacity_bytes = config.disk_gib * gib;
  Watch<api::Metrics> metrics(initial);

  auto services = HostServices::start(executor, vm_root, config, metrics, std::move(vm_shares));
  if (!services) return std::unexpected(services.error());
  return Reporter(std::move(initial), std::move(metrics), std::move(*services),
                  vm_directory / "disk.raw");
}

Reporter::Reporter(api::Metrics snapshot, Watch<api::Metrics> metrics, HostServices services,
                   std::filesystem::path disk_image)
    : snapshot_(std::move(snapshot)),
      metrics_(std::move(metrics)),
      services_(std::move(services)),
      disk_image_(std::move(disk_image)),
      sampler_(snapshot_.memory_limit_bytes, snapshot_.disk_capacity_bytes) {}

void Reporter::update(ReportedState state, std::optional<std::string_view> telemetry, Moment now) {
  if (telemetry) take_telemetry(*telemetry, now.monotonic);
  probe_disk(now.monotonic);

  const bool running = state == ReportedState::running;
  const Sampler::Accepted* fresh = running ? sampler_.fresh(now.monotonic) : nullptr;
  std::optional<boost::asio::ip::address_v4> address;
  if (fresh != nullptr && fresh->sample.ipv4 && is_private(*fresh->sample.ipv4)) {
    address = fresh->sample.ipv4;
  }
  services_.runtime().set_address(address);

  snapshot_.state = state_name(state);
  snapshot_.guest = fresh != nullptr ? std::optional(fresh->figures()) : std::nullopt;
  if (const auto& last = sampler_.last()) {
    snapshot_.guest_sample_age_ms = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(now.monotonic - last->received).count());
  }
  snapshot_.sampled_at_unix_ms =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(now.wall.time_since_epoch()).count());
  metrics_.publish(snapshot_);
}

void Reporter::take_telemetry(std::string_view line, MonotonicTime now) {
  auto sample = decode_guest_sample(line);
  if (!sample) {
    log::debug("tarneld::metrics", "Ignored malformed guest metrics",
               {{"error", sample.error().message()}});
    return;
  }
  // An implausible sample is dropped without a word: the previous one stays in force until it
  // ages out.
  (void)sampler_.ingest(*sample, now);
}

void Reporter::probe_disk(MonotonicTime now) {
  if (last_disk_probe_ && now - *last_disk_probe_ < disk_probe_interval) return;
  last_disk_probe_ = now;
  snapshot_.host_disk_allocated_bytes = allocated_bytes(disk_image_);
}

}  // namespace tarnel::daemon::runner
