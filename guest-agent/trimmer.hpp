#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <filesystem>
#include <memory>

namespace tarnel::agent {

inline constexpr const char* default_trim_program = "/usr/local/sbin/tarnel-trim";

// Gives freed disk blocks back to the host after images go away: runs the trim program in the
// background, one run at a time. A request while a run is under way is dropped, since that run
// covers it too.
class Trimmer {
 public:
  Trimmer(boost::asio::any_io_executor executor, std::filesystem::path program);

  // Safe to call from any thread.
  void request();
  // Ends a run under way (its process group is killed) and drops every later request, so that
  // a stopping agent never waits for a trim. Call on the executor's thread.
  void stop();

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path program_;
  // Shared with the run in progress, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  // Touched on the executor's thread only.
  bool stopped_ = false;
  boost::asio::cancellation_signal cancel_;
};

}  // namespace tarnel::agent
