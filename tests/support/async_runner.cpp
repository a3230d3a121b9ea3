#include "tests/support/async_runner.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnel::test {

AsyncRunner::AsyncRunner(unsigned threads) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

AsyncRunner::~AsyncRunner() {
  // Tasks that were just aborted get a moment to unwind before the pool stops; what still
  // runs then is destroyed with the io_context.
  work_.reset();
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!drained.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) io_.stop();
  });
  for (auto& thread : threads_) thread.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  drained.notify_all();
  watchdog.join();
}

}  // namespace tarnel::test
