#include "guest-agent/containers/attach_point.hpp"

namespace tarnel::agent {

AttachPoint::AttachPoint(bool tty, ProcessMaker make_process, ExitLookup exit_of_run)
    : tty_(tty),
      make_process_(std::move(make_process)),
      exit_of_run_(std::move(exit_of_run)),
      current_(fresh_run()) {}

AttachPoint::~AttachPoint() {
  stop_.request_stop();
  std::jthread finisher;
  {
    std::lock_guard lock(mutex_);
    finisher = std::move(finisher_);
  }
}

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

void AttachPoint::publish(StdStream stream, std::string_view bytes) {
  hub()->publish_waiting(stream, bytes, stop_.get_token());
}

void AttachPoint::end() {
  std::shared_ptr<sessions::SessionHub> ended;
  {
    auto next = fresh_run();
    std::lock_guard lock(mutex_);
    ended = std::exchange(current_, std::move(next)).hub;
  }
  finish_in_background(std::move(ended));
}

void AttachPoint::close(int exit_code) { hub()->finish_waiting(exit_code, stop_.get_token()); }

void AttachPoint::finish_in_background(std::shared_ptr<sessions::SessionHub> hub) {
  auto finish = [this, hub = std::move(hub)](std::stop_token own) {
    // Either stop ends the waits: this finisher's (a newer run replaced it) or the whole point's.
    std::stop_source either;
    std::stop_callback by_own(own, [&] { either.request_stop(); });
    std::stop_callback by_point(stop_.get_token(), [&] { either.request_stop(); });
    const int status = exit_of_run_(either.get_token());
    hub->finish_waiting(status, either.get_token());
  };
  std::jthread previous;
  std::lock_guard lock(mutex_);
  // The previous finisher is long done unless its subscribers are stuck; it is not waited for
  // under the lock.
  previous = std::exchange(finisher_, std::jthread(std::move(finish)));
}

}  // namespace tarnel::agent
