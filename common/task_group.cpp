#include "common/task_group.hpp"

namespace tarnel::common {

namespace asio = boost::asio;

void TaskGroup::spawn(const asio::any_io_executor& executor, std::string name,
                      asio::awaitable<void> work) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
  }
  // Spawned without the lock held: the coroutine may run, and even finish, before spawn returns.
  std::weak_ptr<State> group = state_;
  Task task = Task::spawn(executor, std::move(name), std::move(work), [group, id] {
    if (auto state = group.lock()) {
      std::lock_guard lock(state->mutex);
      state->tasks.erase(id);
    }
  });
  std::lock_guard lock(state_->mutex);
  // A task marks itself finished before it leaves the group, so one that finished already is
  // never kept.
  if (!task.finished()) state_->tasks.emplace(id, std::move(task));
}

void TaskGroup::cancel(asio::cancellation_type type) {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, task] : state_->tasks) task.cancel(type);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

asio::awaitable<void> TaskGroup::wait() const {
  for (;;) {
    std::shared_ptr<Task::Shared> running;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) co_return;
      running = state_->tasks.begin()->second.shared_;
    }
    // A finished task leaves the group before its waiters resume, so each pass waits for a
    // live one.
    co_await Task::wait_finished(std::move(running));
  }
}

}  // namespace tarnel::common
