#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "virtualization/bridge.h"

namespace tarnel::vz {

// The states the runner tells apart; a failure is an error instead of a fifth state.
enum class VmState { stopped = 0, running = 1, starting = 2, stopping = 3 };

// The daemon's side of the bridge: a backend's handle with owned strings in and typed results
// out. Destroying it destroys the VM unless destroy() already did.
class VirtualMachine {
 public:
  static common::Result<VirtualMachine> create(const std::filesystem::path& directory,
                                               std::uint32_t cpus, std::uint64_t memory_bytes,
                                               std::string_view mac_address,
                                               std::string_view shares_json);

  VirtualMachine(VirtualMachine&& other) noexcept;
  VirtualMachine& operator=(VirtualMachine&& other) noexcept;
  ~VirtualMachine();

  common::Result<VmState> state() const;
  common::Result<void> request_stop();

  void start();
  void force_stop();
  // The newest complete telemetry line since the last call, or an empty view; it lives in
  // `buffer`.
  std::string_view read_metrics(std::span<char> buffer);
  // Blocks until the VM is stopped and released; later calls do nothing.
  void destroy();

  tarnel_vm_handle handle() const { return handle_; }

 private:
  explicit VirtualMachine(tarnel_vm_handle handle) : handle_(handle) {}

  tarnel_vm_handle handle_;
};

}  // namespace tarnel::vz
