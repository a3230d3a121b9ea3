#pragma once

#include <string_view>

namespace tarnel::agent {

// Where a container's process output goes (its log): bytes as they come, with the name of the
// stream ("stdout" or "stderr") they came on. Called from the thread that reads the output.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view stream, std::string_view bytes) = 0;
  // The process ended and its output is complete; a restarted process writes on afterwards.
  virtual void finish() {}
};

// Drops what it is given.
class DiscardingSink final : public OutputSink {
 public:
  void write(std::string_view, std::string_view) override {}
};

}  // namespace tarnel::agent
