/*
 * Runs one VM as a sandbox on the host kernel and reports its state to the bridge. boot clears
 * what a killed earlier daemon left behind and prepares the disk. It then makes the cgroup,
 * network, telemetry socket and lxcfs mount in that order, stores them in running_, and starts the
 * sandbox process last. Each public call holds the mutex. state and request_stop first call
 * observe, which advances phase_ from the process's report and calls release once the process has
 * exited. release drops running_ and waits until the disk's loop device is free.
 */
#include "virtualization/linux/linux_vm.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "virtualization/bridge.h"
#include "virtualization/linux/disk.hpp"
#include "virtualization/linux/partition_growth.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

// The loop device behind a mount is released a moment after the mount namespace that held it;
// a destroyed VM's disk is free to use again only then.
void wait_for_loop_release(const fs::path& disk) {
  // A loop device lists its backing file by absolute path, so the disk path is made canonical
  // before comparison.
  auto backing = fs::weakly_canonical(disk).string();
  // At most 100 checks 20 ms apart, about two seconds; after that it returns even if a device is
  // still attached.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool attached = false;
    std::error_code ec;
    for (const auto& device : fs::directory_iterator("/sys/block", ec)) {
      std::ifstream file(device.path() / "loop/backing_file");
      std::string path;
      if (std::getline(file, path) && path == backing) attached = true;
    }
    if (!attached) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

LinuxVm::LinuxVm(fs::path directory, std::uint32_t cpus, std::uint64_t memory_bytes,
                 std::string mac_address, SharedDirectories shares)
    : directory_(fs::absolute(directory)),
      cpus_(cpus),
      memory_bytes_(memory_bytes),
      mac_address_(std::move(mac_address)),
      shares_(std::move(shares)),
      names_(sandbox_names(directory_)) {}

common::Result<void> LinuxVm::boot() {
  if (::geteuid() != 0) {
    return common::fail(
        "The VM runs as a sandbox on this Linux host, which needs root: run tarneld as root "
        "(sudo tarneld ...)");
  }
  // A daemon killed with SIGKILL leaves its sandbox's cgroups, link and rules behind.
  SandboxCgroup::remove_leftovers(names_.cgroup);
  LxcfsMount::remove_leftovers(directory_ / "lxcfs");
  SandboxNetwork::remove_leftovers(names_);
  // Waiting here keeps the disk from being grown or formatted while an earlier loop device still
  // holds it.
  wait_for_loop_release(directory_ / "disk.raw");

  if (auto grown = grow_last_partition(directory_ / "disk.raw"); !grown) return grown;
  auto partition = find_partition(directory_ / "disk.raw");
  if (!partition) return std::unexpected(partition.error());
  if (auto formatted = ensure_file_system(directory_ / "disk.raw", *partition); !formatted)
    return formatted;
  { std::ofstream serial_log(directory_ / "serial.log", std::ios::app); }
  auto cgroup = SandboxCgroup::create(names_.cgroup, cpus_, memory_bytes_);
  if (!cgroup) return std::unexpected(cgroup.error());
  auto network = SandboxNetwork::create(names_);
  if (!network) return std::unexpected(network.error());
  auto telemetry = TelemetrySocket::listen(directory_ / "metrics.sock");
  if (!telemetry) return std::unexpected(telemetry.error());
  auto lxcfs = LxcfsMount::start(directory_ / "lxcfs", *cgroup);
  if (!lxcfs) return std::unexpected(lxcfs.error());
  // If any step from here on fails, start calls release, which resets running_ and so destroys
  // these in reverse order.
  running_.emplace(Running{std::move(*cgroup), std::move(*network), std::move(*telemetry),
                           std::move(*lxcfs), std::nullopt});

  SandboxConfig config{.directory = directory_,
                       .disk = *partition,
                       .guest_link = names_.guest_link,
                       .mac_address = mac_address_,
                       .addresses = running_->network.addresses(),
                       .shares = shares_};
  // The sandbox process needs the cgroup and the network's guest link, so it is started last.
  auto process = SandboxProcess::start(config, running_->cgroup, running_->network);
  if (!process) return std::unexpected(process.error());
  running_->process.emplace(std::move(*process));
  return {};
}

void LinuxVm::start() {
  std::lock_guard lock(mutex_);
  // failure_ is never reset in this class, so after any failure every later start only records
  // that the VM is not startable.
  if (phase_ != Phase::stopped || failure_) {
    failure_ = "VM is not in a startable state";
    return;
  }
  if (auto booted = boot(); !booted) {
    release();
    failure_ = booted.error().message();
    return;
  }
  phase_ = Phase::starting;
}

void LinuxVm::observe() {
  if (!running_ || !running_->process) return;
  auto report = running_->process->poll();
  // Only a starting sandbox becomes running; one that reports up while stopping stays stopping.
  if (report.progress == SandboxProcess::Progress::up && phase_ == Phase::starting)
    phase_ = Phase::running;
  if (report.progress != SandboxProcess::Progress::exited) return;
  // An exit without a failure is a clean stop and leaves failure_ empty.
  if (report.failure) failure_ = *report.failure;
  release();
}

void LinuxVm::release() {
  running_.reset();
  phase_ = Phase::stopped;
  wait_for_loop_release(directory_ / "disk.raw");
}

std::int32_t LinuxVm::state(std::string& message) {
  std::lock_guard lock(mutex_);
  observe();
  if (failure_) {
    message = *failure_;
    return TARNEL_VM_ERROR;
  }
  switch (phase_) {
    case Phase::stopped:
      return TARNEL_VM_STOPPED;
    case Phase::starting:
      return TARNEL_VM_STARTING;
    case Phase::running:
      return TARNEL_VM_RUNNING;
    case Phase::stopping:
      return TARNEL_VM_STOPPING;
  }
  // Reached only for a Phase value outside the four listed.
  message = "Unexpected virtual machine state";
  return TARNEL_VM_ERROR;
}

common::Result<void> LinuxVm::request_stop() {
  std::lock_guard lock(mutex_);
  observe();
  // Only a running guest can be asked to stop; starting or already stopping ones are refused.
  if (phase_ != Phase::running || !running_)
    return common::fail("Guest cannot accept a shutdown request");
  // SIGTERM asks the guest to shut down, and the phase stays stopping until observe sees the exit.
  running_->process->signal_guest(SIGTERM);
  phase_ = Phase::stopping;
  return {};
}

void LinuxVm::force_stop() {
  std::lock_guard lock(mutex_);
  // Killing the guest's PID 1 ends every process of its PID namespace.
  if (running_ && running_->process) running_->process->signal_guest(SIGKILL);
}

std::size_t LinuxVm::read_metrics(char* out, std::size_t size) {
  std::lock_guard lock(mutex_);
  // With no sandbox running there is nothing to read, and zero bytes are reported.
  return running_ ? running_->telemetry.read_newest(out, size) : 0;
}

void LinuxVm::stop_and_release() {
  std::lock_guard lock(mutex_);
  if (running_ && running_->process) {
    running_->process->signal_guest(SIGKILL);
    // The killed sandbox is reaped before release destroys the cgroup, network and mount it used.
    running_->process->wait();
  }
  release();
}

}  // namespace tarnel::vz::linux_sandbox
