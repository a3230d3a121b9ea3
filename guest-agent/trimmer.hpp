#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "common/task.hpp"

namespace tarnel::agent {

inline constexpr const char* default_trim_program = "/usr/local/sbin/tarnel-trim";

// Gives freed disk blocks back to the host after images go away: runs the trim program in the
// background, one run at a time. Requests made while a run is under way come down to one more
// run right after it, since the running one may have passed the space they freed.
class Trimmer {
 public:
  Trimmer(boost::asio::any_io_executor executor, std::filesystem::path program);

  // Safe to call from any thread.
  void request();
  // Ends a run under way (its process group is killed) and drops every later request, so that
  // a stopping agent never waits for a trim. Call on the executor's thread.
  void stop();

  enum class State { idle, running, running_with_one_pending };

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path program_;
  // Shared with the run in progress, which may outlive this object.
  std::shared_ptr<std::atomic<State>> state_ = std::make_shared<std::atomic<State>>(State::idle);
  // Touched on the executor's thread only.
  bool stopped_ = false;
  common::Task run_;
};

}  // namespace tarnel::agent
