/*
 * Waits for a containerd task process to exit without holding a thread. Each round asks containerd
 * for the process's status on a worker. Between rounds the coroutine waits on the exits change
 * signal, for at most two seconds, so an exit whose notification was missed is still seen.
 */
#include "guest-agent/containers/process_exit.hpp"

#include <github.com/containerd/containerd/api/types/task/task.pb.h>

#include <chrono>

#include "common/blocking.hpp"
#include "guest-agent/containerd/tasks.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::Result;

namespace {

// An exit that went unheard (containerd restarting) is found this much later.
constexpr auto exit_recheck = std::chrono::seconds(2);

// What containerd says of a process at one moment.
struct ProcessState {
  bool gone = false;
  std::optional<int> exit_code;
};

// Three outcomes: no such process gives gone, any status other than STOPPED gives neither gone nor
// an exit code, and STOPPED gives the exit status.
Result<ProcessState> state_of(const containerd::Client& client, const std::string& id,
                              const std::string& exec_id) {
  auto process = tasks::get(client, id, exec_id);
  if (!process) return std::unexpected(process.error());
  if (!*process) return ProcessState{.gone = true, .exit_code = std::nullopt};
  if ((*process)->status() != ::containerd::v1::types::Status::STOPPED) return ProcessState{};
  return ProcessState{.gone = false, .exit_code = static_cast<int>((*process)->exit_status())};
}

}  // namespace

asio::awaitable<Result<std::optional<int>>> wait_for_exit(containerd::Client client,
                                                          Engine::Workers workers,
                                                          common::ChangeSignal& exits,
                                                          std::string container_id,
                                                          std::string exec_id) {
  for (;;) {
    // The generation is taken before the query, so a notification that arrives during it ends the
    // following wait at once.
    const auto seen = exits.generation();
    // By value: a worker may still run it after this coroutine was cancelled.
    auto look = [client, container_id, exec_id] { return state_of(client, container_id, exec_id); };
    auto state = co_await common::on_workers(workers, std::move(look));
    if (!state) co_return std::unexpected(state.error());
    // A gone process has no status left, so the result is an empty optional.
    if (state->gone) co_return std::optional<int>();
    if (state->exit_code) co_return state->exit_code;
    co_await exits.wait_after(seen, exit_recheck);
  }
}

}  // namespace tarnel::agent
