/*
 * Binds loopback listeners and relays their accepted connections to a target endpoint.
 * spawn_forwarder starts accept_loop as a task. Each accepted client that gets a limiter permit
 * becomes a forward_connection in a task group, which connects upstream and runs pump both ways
 * until both directions end or the lifetime timer fires. The permit is held for the whole
 * connection, so the shared limiter caps the number of open relays.
 */
#include "daemon/ports/tcp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/accept.hpp"
#include "common/deadline.hpp"
#include "common/task_group.hpp"
#include "daemon/ports/stream_copy.hpp"

namespace tarnel::daemon::ports {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An upstream that has not accepted within this time ends the connection.
constexpr auto connect_limit = std::chrono::seconds(10);
// A relay is cut after this long even when both sides are still active.
constexpr auto connection_lifetime = std::chrono::hours(24);
constexpr int listen_backlog = 128;

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Copies one direction; end of data is passed on as a half-close. A failure closes both
// sockets, which also ends the other direction.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  // Success half-closes only the sending side toward to, so the reverse direction keeps flowing
  // until it ends as well.
  if (co_await copy_stream(from, to)) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  close_quietly(from);
  close_quietly(to);
}

asio::awaitable<void> forward_connection(tcp::socket client, tcp::endpoint target,
                                         common::Limiter::Permit) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket upstream(co_await asio::this_coro::executor);
  const auto connected = co_await common::with_deadline(
      upstream.async_connect(target, asio::as_tuple(asio::use_awaitable)), connect_limit);
  // An expired deadline and a connect error both drop the client, whose socket closes when this
  // frame ends.
  if (!connected || std::get<0>(*connected)) co_return;
  asio::steady_timer lifetime(co_await asio::this_coro::executor, connection_lifetime);
  // The && side completes only when both pumps finish; if the timer fires first, both pumps are
  // cancelled.
  co_await ((pump(client, upstream) && pump(upstream, client)) ||
            lifetime.async_wait(asio::use_awaitable));
}

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// `executor` is the runtime's own, not the loop's strand, so that connections run in parallel.
asio::awaitable<void> accept_loop(asio::any_io_executor executor, Listener listener,
                                  tcp::endpoint target, common::Limiter limiter) {
  // Each connection is a task of the group; dropping the group when the loop ends cuts them all.
  common::TaskGroup connections;
  const std::string name = address_text(listener->local_endpoint().port());
  for (;;) {
    auto client = co_await common::accept_next(*listener, "tarneld::ports", name);
    if (!client) co_return;
    // When every permit is taken, the client is refused at once rather than queued.
    auto permit = limiter.try_acquire();
    if (!permit) continue;  // the client socket closes here
    boost::system::error_code ignored;
    // A failure to set no_delay is ignored, and the connection is still relayed.
    client->set_option(tcp::no_delay(true), ignored);
    connections.spawn(executor, "forwarded connection",
                      forward_connection(std::move(*client), target, std::move(*permit)));
  }
}

}  // namespace

common::Result<Listener> bind(const asio::any_io_executor& executor, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  const auto cannot_publish = [&] {
    return common::fail("cannot publish " + address_text(port) + ": " + error.message());
  };
  if (listener->open(tcp::v4(), error)) return cannot_publish();
  // reuse_address lets a port be bound again while old connections on it linger in TIME_WAIT.
  if (listener->set_option(tcp::acceptor::reuse_address(true), error)) return cannot_publish();
  if (listener->bind(endpoint, error)) return cannot_publish();
  if (listener->listen(listen_backlog, error)) return cannot_publish();
  // A failure here is reported as a configuration error, apart from the errors that stop the port
  // being published.
  if (listener->non_blocking(true, error)) {
    return common::fail("cannot configure " + address_text(port) + ": " + error.message());
  }
  return listener;
}

common::Task spawn_forwarder(const asio::any_io_executor& executor, Listener listener,
                             tcp::endpoint target, common::Limiter limiter) {
  auto name = "accept on " + address_text(listener->local_endpoint().port());
  return common::Task::spawn(
      executor, std::move(name),
      accept_loop(executor, std::move(listener), target, std::move(limiter)));
}

}  // namespace tarnel::daemon::ports
