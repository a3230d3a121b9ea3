#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarnel::agent::docker {

// A body from this size on is large: the values made from it take many times its size.
inline constexpr std::size_t large_body_bytes = 64 * 1024;

// Gives the memory that large request bodies took back to the system once they are done.
// The allocator keeps what is freed in its arenas for the next allocation, which serves the
// transfers well and leaves the agent, after a burst of large requests, holding their memory
// for good. Giving it back walks every arena, so it is done at most once a second: a request
// that ends sooner after the last time leaves it to one more release at the end of that second.
class FreedMemory {
 public:
  void release_after_large_request(const boost::asio::any_io_executor& executor);

  struct State {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last_release;
    bool release_pending = false;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnel::agent::docker
