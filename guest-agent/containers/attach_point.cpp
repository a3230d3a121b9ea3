#include "guest-agent/containers/attach_point.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarnel::agent {

namespace asio = boost::asio;

namespace {

// Free functions, not lambdas: a coroutine lambda's captures die with the lambda, before the
// coroutine has run.
asio::awaitable<void> finish_when_known(std::shared_ptr<sessions::SessionHub> hub,
                                        AttachPoint::ExitLookup exit_of_run) {
  const int status = co_await exit_of_run();
  co_await hub->finish(status);
}

asio::awaitable<void> finish_with(std::shared_ptr<sessions::SessionHub> hub, int exit_code) {
  co_await hub->finish(exit_code);
}

}  // namespace

AttachPoint::AttachPoint(asio::any_io_executor executor, bool tty, ProcessMaker make_process,
                         ExitLookup exit_of_run)
    : executor_(std::move(executor)),
      tty_(tty),
      make_process_(std::move(make_process)),
      exit_of_run_(std::move(exit_of_run)),
      current_(fresh_run()) {}

AttachPoint::Run AttachPoint::fresh_run() const {
  auto process = make_process_();
  auto hub = std::make_shared<sessions::SessionHub>(process, tty_);
  return Run{std::move(process), std::move(hub), false};
}

std::shared_ptr<sessions::SessionHub> AttachPoint::hub() {
  std::lock_guard lock(mutex_);
  return current_.hub;
}

void AttachPoint::begin(common::File input) {
  // A run whose end was not seen (its output reader came too late) ends here.
  bool unfinished = false;
  {
    std::lock_guard lock(mutex_);
    unfinished = current_.began;
  }
  if (unfinished) end();
  std::lock_guard lock(mutex_);
  current_.began = true;
  current_.process->begin(std::move(input));
}

asio::awaitable<void> AttachPoint::publish(StdStream stream, std::string_view bytes) {
  co_await hub()->publish(stream, bytes);
}

void AttachPoint::end() {
  auto next = fresh_run();
  std::lock_guard lock(mutex_);
  auto ended = std::exchange(current_, std::move(next)).hub;
  finishers_.spawn(executor_, "attached sessions' exit",
                   finish_when_known(std::move(ended), exit_of_run_));
}

void AttachPoint::close(int exit_code) {
  // Not this point's task: the point goes with its container, its sessions still want the exit.
  asio::co_spawn(executor_, finish_with(hub(), exit_code), asio::detached);
}

void AttachPoint::abandon() { finishers_.cancel(); }

}  // namespace tarnel::agent
