/*
 * Every write to a relay's connection goes through one async mutex. write and write_final each
 * call write_locked while holding it, and check_periodically takes the same lock before its
 * zero-byte probe, so a probe never lands inside a frame that is half written. Once write_final
 * has run, every later write or write_final returns false without touching the socket.
 */
#include "guest-agent/containers/sessions/relay_writer.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "common/deadline.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto write_deadline = 30s;
constexpr auto check_interval = 2s;
constexpr auto check_deadline = 5s;

}  // namespace

asio::awaitable<bool> RelayWriter::write_locked(std::string bytes) {
  auto written = co_await common::with_deadline(
      asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)),
      write_deadline);
  // False both when the deadline passed (written is empty) and when async_write reported an error
  // code.
  co_return written && !std::get<0>(*written);
}

asio::awaitable<bool> RelayWriter::write(std::string bytes) {
  auto guard = co_await mutex_.lock();
  if (final_written_) co_return false;
  co_return co_await write_locked(std::move(bytes));
}

asio::awaitable<bool> RelayWriter::write_final(std::string bytes) {
  auto guard = co_await mutex_.lock();
  if (final_written_) co_return false;
  // The flag is set before the write, so a final write that fails still shuts out every later
  // write.
  final_written_ = true;
  co_return co_await write_locked(std::move(bytes));
}

asio::awaitable<void> RelayWriter::check_periodically() {
  asio::steady_timer ticker(socket_.get_executor());
  auto zero_byte_write = [this]() -> asio::awaitable<bool> {
    auto guard = co_await mutex_.lock();
    // Writing nothing still fails on a connection whose other end has closed.
    co_return ::send(socket_.native_handle(), nullptr, 0, MSG_NOSIGNAL | MSG_DONTWAIT) == 0;
  };
  for (;;) {
    ticker.expires_after(check_interval);
    co_await ticker.async_wait(asio::use_awaitable);
    // The deadline covers waiting for the mutex too, so a write stuck on a full socket also fails
    // the check.
    auto checked = co_await common::with_deadline(zero_byte_write(), check_deadline);
    // Returns when the probe passed its deadline or send failed; a relay that awaits this with ||
    // then ends.
    if (!checked || !*checked) co_return;
  }
}

}  // namespace tarnel::agent::sessions
