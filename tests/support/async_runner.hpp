#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace tarnel::test {

// An io_context served by a small thread pool, as in the daemon, so that tests can block on
// plain sockets while coroutines and background tasks run.
class AsyncRunner {
 public:
  explicit AsyncRunner(unsigned threads = 2);
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;
  ~AsyncRunner();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // True on the pool's threads: code that must never block one can check where it runs.
  bool on_pool_thread() { return io_.get_executor().running_in_this_thread(); }

  // Runs a coroutine on the pool and waits for its value; exceptions are rethrown here.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnel::test
