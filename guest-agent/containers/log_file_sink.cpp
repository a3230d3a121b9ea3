/*
 * Sends one stream's bytes to a container's log file, chosen by the stream's name, and warns once
 * per run of failed appends.
 */
#include "guest-agent/containers/log_file_sink.hpp"

#include "common/log.hpp"

namespace tarnel::agent {

void LogFileSink::write(std::string_view stream, std::string_view bytes) {
  auto appended =
      log_->append(stream == stream_name(StdStream::err) ? StdStream::err : StdStream::out, bytes);
  if (!appended && !failing_) {
    common::log::warn("tarnel_agent::containers", "container output is not reaching its log",
                      {{"log", log_->path().string()}, {"error", appended.error().message()}});
  }
  // A success clears the flag, so the next failure warns again.
  failing_ = !appended;
}

}  // namespace tarnel::agent
