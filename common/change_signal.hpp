#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel::common {

// Tells coroutines that something they watch may have changed, so that they look again at once
// instead of polling. Any thread may notify. A waiter reads the generation before it looks at
// what it waits for and hands it to wait_after: a change that comes in between is never lost.
class ChangeSignal {
 public:
  std::uint64_t generation() const;
  // Wakes every waiter.
  void notify();
  // Returns once a change has come after `seen`, or when `limit` has passed.
  boost::asio::awaitable<void> wait_after(std::uint64_t seen,
                                          std::chrono::steady_clock::duration limit);

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

}  // namespace tarnel::common
