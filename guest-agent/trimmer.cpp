#include "guest-agent/trimmer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

boost::asio::awaitable<void> run_trim(std::string program,
                                      std::shared_ptr<std::atomic<bool>> running) {
  std::vector<std::string> argv{program};
  auto outcome = co_await common::run_program(std::move(argv), trim_time_limit);
  if (!outcome) {
    common::log::warn("tarnel_agent", "trim failed", {{"error", outcome.error().message()}});
  } else if (outcome->status != 0) {
    common::log::warn(
        "tarnel_agent", "trim failed",
        {{"status", std::to_string(outcome->status)}, {"stderr", outcome->stderr_text}});
  }
  running->store(false);
}

}  // namespace

Trimmer::Trimmer(boost::asio::any_io_executor executor, std::filesystem::path program)
    : executor_(std::move(executor)), program_(std::move(program)) {}

void Trimmer::request() {
  if (running_->exchange(true)) return;
  // Started on the executor's thread, where the cancellation signal lives.
  boost::asio::post(executor_, [this] {
    if (stopped_) return;
    boost::asio::co_spawn(
        executor_, run_trim(program_.string(), running_),
        boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::detached));
  });
}

void Trimmer::stop() {
  stopped_ = true;
  cancel_.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace tarnel::agent
