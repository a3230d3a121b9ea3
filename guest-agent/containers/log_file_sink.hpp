#pragma once

#include <memory>
#include <string_view>

#include "guest-agent/containers/logs/log_file.hpp"
#include "guest-agent/containers/output_sink.hpp"

namespace tarnel::agent {

// A container's output into its log file. A failed write (a full disk) loses those records
// only: it is logged once per run of failures, and the container's output goes on being read.
class LogFileSink final : public OutputSink {
 public:
  explicit LogFileSink(std::shared_ptr<logs::LogFile> log) : log_(std::move(log)) {}

  void write(std::string_view stream, std::string_view bytes) override;
  void finish() override { log_->finish(); }

 private:
  std::shared_ptr<logs::LogFile> log_;
  bool failing_ = false;
};

}  // namespace tarnel::agent
