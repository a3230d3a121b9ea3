#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "common/limiter.hpp"
#include "common/task.hpp"

// The TCP side of published ports: a listener on 127.0.0.1 and the relay of its connections.
namespace tarnel::daemon::ports {

using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

// A listening socket on 127.0.0.1:port.
common::Result<Listener> bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

// Accepts on `listener` and forwards each connection to `target` while a permit of `limiter` is
// free. Stopping the task cuts its open connections; the listener stays open.
common::Task spawn_forwarder(const boost::asio::any_io_executor& executor, Listener listener,
                             boost::asio::ip::tcp::endpoint target, common::Limiter limiter);

}  // namespace tarnel::daemon::ports
