#include "guest-agent/containers/reconciliation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/blocking.hpp"
#include "guest-agent/containerd/task_exits.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;

constexpr auto reconcile_interval = std::chrono::seconds(2);

// When the next pass is due: after the interval, or at once when it was asked for, also while
// the previous pass ran (that pass may have listed the task before it ended).
class NextPass {
 public:
  explicit NextPass(const asio::any_io_executor& executor) : timer_(executor) {}

  void bring_forward() {
    requested_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> wait() {
    if (!requested_) {
      timer_.expires_after(reconcile_interval);
      auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled without a request: the task itself is being stopped.
      if (error && !requested_) throw boost::system::system_error(error);
    }
    requested_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool requested_ = false;
};

}  // namespace

asio::awaitable<void> reconcile_forever(Engine& engine, ContainerRuntime& runtime) {
  const auto executor = co_await asio::this_coro::executor;
  const auto next = std::make_shared<NextPass>(executor);
  // A request that reaches the executor after the loop has ended finds nothing to bring forward.
  // Waiters for an exit (a stop's grace period, container.wait, an exec) look again at once.
  const containerd::ExitWatch exits(
      engine.containerd(),
      [executor, &runtime, weak = std::weak_ptr<NextPass>(next)](bool container_process) {
        runtime.changes().notify();
        if (!container_process) return;
        asio::post(executor, [weak] {
          if (auto pass = weak.lock()) pass->bring_forward();
        });
      });
  for (;;) {
    {
      auto guard = std::make_shared<common::AsyncMutex::Guard>(co_await engine.lock().lock());
      auto pass = [&runtime, guard] {
        runtime.reconcile();
        return true;
      };
      co_await common::on_workers(engine.workers(), std::move(pass));
    }
    co_await next->wait();
  }
}

}  // namespace tarnel::agent
