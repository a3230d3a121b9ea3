/*
 * Returns freed heap memory to the system with malloc_trim after large requests, at most once a
 * second. A request that comes within a second of the last release schedules one delayed release,
 * and further requests are ignored while that release is pending. The state is held in a
 * shared_ptr so the spawned timer keeps it alive.
 */
#include "guest-agent/docker/freed_memory.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr auto release_interval = std::chrono::seconds(1);

// The flags are updated under the lock, and the trim runs after the lock is released.
void release(FreedMemory::State& state) {
  {
    std::lock_guard lock(state.mutex);
    state.last_release = SteadyClock::now();
    state.release_pending = false;
  }
  ::malloc_trim(0);
}

asio::awaitable<void> release_at(std::shared_ptr<FreedMemory::State> state,
                                 SteadyClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  release(*state);
}

}  // namespace

// With the last release at time t, a request at t+0.3s sets release_pending and schedules a
// release at t+1s, and a request at t+0.5s then returns at once. A request at t+1.5s releases
// immediately.
void FreedMemory::release_after_large_request(const asio::any_io_executor& executor) {
  const auto now = SteadyClock::now();
  SteadyClock::time_point next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->release_pending) return;
    next = state_->last_release + release_interval;
    state_->release_pending = now < next;
  }
  if (now < next) {
    asio::co_spawn(executor, release_at(state_, next), asio::detached);
  } else {
    release(*state_);
  }
}

}  // namespace tarnel::agent::docker
