#pragma once

#include <cstddef>
#include <filesystem>

#include "common/error.hpp"
#include "virtualization/telemetry_buffer.hpp"

namespace tarnel::vz::linux_sandbox {

// The guest's telemetry arrives on a Unix socket in the VM directory, bound into the sandbox,
// where the product's guest uses vsock port 1024. At most one connection is kept: a newer one
// replaces it, as a reconnecting sender's does.
class TelemetrySocket {
 public:
  static common::Result<TelemetrySocket> listen(const std::filesystem::path& path);

  TelemetrySocket(TelemetrySocket&& other) noexcept;
  TelemetrySocket& operator=(TelemetrySocket&&) = delete;
  ~TelemetrySocket();

  // Without blocking: the newest complete line received since the last call, copied to `out`;
  // its length, or 0.
  std::size_t read_newest(char* out, std::size_t size);

 private:
  TelemetrySocket(std::filesystem::path path, int listener)
      : path_(std::move(path)), listener_(listener) {}
  void drop_connection();

  std::filesystem::path path_;
  int listener_ = -1;
  int connection_ = -1;
  TelemetryBuffer buffer_;
};

}  // namespace tarnel::vz::linux_sandbox
