#include "guest-agent/trimmer.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"

namespace tarnel::agent {
namespace {

// A trim walks the whole file system; it is slow but must not run forever.
constexpr auto trim_time_limit = std::chrono::minutes(10);

boost::asio::awaitable<void> run_once(const std::string& program) {
  std::vector<std::string> argv{program};
  auto outcome = co_await common::run_program(std::move(argv), trim_time_limit);
  if (!outcome) {
    common::log::warn("tarnel_agent", "trim failed", {{"error", outcome.error().message()}});
  } else if (outcome->status != 0) {
    common::log::warn(
        "tarnel_agent", "trim failed",
        {{"status", std::to_string(outcome->status)}, {"stderr", outcome->stderr_text}});
  }
}

boost::asio::awaitable<void> run_trims(std::string program,
                                       std::shared_ptr<std::atomic<Trimmer::State>> state) {
  using State = Trimmer::State;
  for (;;) {
    co_await run_once(program);
    auto ran = State::running;
    if (state->compare_exchange_strong(ran, State::idle)) co_return;
    // Requests came while it ran: one more run covers them all.
    state->store(State::running);
  }
}

}  // namespace

Trimmer::Trimmer(boost::asio::any_io_executor executor, std::filesystem::path program)
    : executor_(std::move(executor)), program_(std::move(program)) {}

void Trimmer::request() {
  auto current = state_->load();
  for (;;) {
    const auto next = current == State::idle ? State::running : State::running_with_one_pending;
    if (state_->compare_exchange_weak(current, next)) break;
  }
  if (current != State::idle) return;
  // Started on the executor's thread, where the run's handle lives.
  boost::asio::post(executor_, [this] {
    if (stopped_) return;
    run_ = common::Task::spawn(executor_, "disk trim", run_trims(program_.string(), state_));
  });
}

void Trimmer::stop() {
  stopped_ = true;
  run_.abort();
}

}  // namespace tarnel::agent
