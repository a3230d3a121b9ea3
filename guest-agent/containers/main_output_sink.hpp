#pragma once

#include <memory>
#include <string_view>

#include "guest-agent/containers/attach_point.hpp"
#include "guest-agent/containers/log_file_sink.hpp"

namespace tarnel::agent {

// A container's main process output: into its log, then to the sessions attached to it. The
// end of a run's output ends both.
class MainOutputSink final : public OutputSink {
 public:
  MainOutputSink(std::shared_ptr<logs::LogFile> log, std::shared_ptr<AttachPoint> attached)
      : log_(std::move(log)), attached_(std::move(attached)) {}

  void write(std::string_view stream, std::string_view bytes) override {
    log_.write(stream, bytes);
    attached_->publish(stream == stream_name(StdStream::err) ? StdStream::err : StdStream::out,
                       bytes);
  }
  void finish() override {
    log_.finish();
    attached_->end();
  }

 private:
  LogFileSink log_;
  std::shared_ptr<AttachPoint> attached_;
};

}  // namespace tarnel::agent
