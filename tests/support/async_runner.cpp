#include "tests/support/async_runner.hpp"

namespace tarnel::test {

AsyncRunner::AsyncRunner(unsigned threads) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

AsyncRunner::~AsyncRunner() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace tarnel::test
