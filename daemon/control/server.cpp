#include "daemon/control/server.hpp"

#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "api/frame.hpp"
#include "api/limits.hpp"
#include "api/vm_root.hpp"
#include "common/accept.hpp"
#include "common/deadline.hpp"
#include "common/socket_file.hpp"
#include "common/task_group.hpp"
#include "common/unix_endpoint.hpp"
#include "daemon/runtime/guest_channels.hpp"

namespace tarnel::daemon::control {

namespace asio = boost::asio;

// Each running call is a session on the shared connection to the guest, counted with the
// monitor's, a start's port commit and the spare Docker transports.
static_assert(max_running_requests + 4 <= max_other_guest_calls);
using asio::local::stream_protocol;
using Reader = api::BufferedReader<stream_protocol::socket>;

namespace {

constexpr auto request_deadline = std::chrono::seconds(2);
constexpr auto event_write_deadline = std::chrono::seconds(15);
constexpr std::size_t event_queue_capacity = 4;
constexpr std::string_view unsupported_request = "{\"error\":\"unsupported request\"}\n";

// What every connection of one server shares.
struct Context {
  asio::any_io_executor executor;
  Watch<api::Metrics> metrics;
  std::shared_ptr<Runtime> runtime;
  common::Limiter requests{max_running_requests};
};

void close_connection(stream_protocol::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<bool> write_event(stream_protocol::socket& socket, const api::RpcEvent& event) {
  const auto line = api::encode(event) + "\n";
  auto written = co_await common::with_deadline(
      asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable)),
      event_write_deadline);
  co_return written && !std::get<0>(*written);
}

api::RpcEvent error_event(std::string code, std::string message) {
  return api::RpcEvent{api::RpcEvent::Error{std::move(code), std::move(message)}};
}

// Runs the request in the runtime and queues its terminal event behind its output.
asio::awaitable<void> run_call(std::shared_ptr<Runtime> runtime, api::Request request,
                               EventSender events) {
  auto outcome = co_await runtime->dispatch(std::move(request), events);
  auto terminal = outcome ? api::RpcEvent{api::RpcEvent::Result{std::move(*outcome)}}
                          : error_event("runtime_error", outcome.error().message());
  co_await events->async_send(boost::system::error_code{}, std::move(terminal),
                              asio::as_tuple(asio::use_awaitable));
}

// Writes queued events until the terminal one; false when the client could not take them.
asio::awaitable<void> relay_to_client(stream_protocol::socket& socket, EventSender events) {
  for (;;) {
    auto [closed, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed || !co_await write_event(socket, event) || event.is_terminal()) co_return;
  }
}

// Completes as soon as the client sends anything more or goes away. Bytes that came with the
// request line count too.
asio::awaitable<void> client_leaves(Reader& reader) {
  if (!reader.buffered().empty()) co_return;
  char probe;
  co_await reader.stream().async_read_some(asio::buffer(&probe, 1),
                                           asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, common::Limiter::Permit,
                                       std::shared_ptr<Context> context) {
  using namespace asio::experimental::awaitable_operators;
  Reader reader(std::move(socket));
  auto& stream = reader.stream();
  auto line = co_await common::with_deadline(api::read_frame(reader, api::max_request_bytes),
                                             request_deadline);
  if (!line || !*line) {
    close_connection(stream);
    co_return;
  }
  auto request = api::decode_request(**line);
  if (!request || request->version != api::protocol_version) {
    co_await asio::async_write(stream, asio::buffer(unsupported_request),
                               asio::as_tuple(asio::use_awaitable));
    close_connection(stream);
    co_return;
  }
  if (request->method == "vm.metrics") {
    const auto reply = api::encode(context->metrics.latest()) + "\n";
    co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    close_connection(stream);
    co_return;
  }
  if (!context->runtime) {
    const auto refusal = error_event("unavailable", "Container runtime is unavailable");
    co_await write_event(stream, refusal);
    close_connection(stream);
    co_return;
  }
  auto running = context->requests.try_acquire();
  if (!running) {
    const auto refusal = error_event("busy", "Too many active container requests");
    co_await write_event(stream, refusal);
    close_connection(stream);
    co_return;
  }
  auto events = std::make_shared<EventChannel>(context->executor, event_queue_capacity);
  std::string name = "control call " + request->method;
  auto call = common::Task::spawn(context->executor, std::move(name),
                                  run_call(context->runtime, std::move(*request), events));
  co_await (relay_to_client(stream, events) || client_leaves(reader));
  // A call still running learns that nobody listens, and is abandoned with its handle.
  events->close();
  call.abort();
  close_connection(stream);
}

asio::awaitable<void> accept_loop(std::shared_ptr<stream_protocol::acceptor> listener,
                                  std::shared_ptr<Context> context) {
  common::Limiter connection_permits(max_connections);
  // Dropping the group when the loop ends abandons every connection and its call.
  common::TaskGroup connections;
  for (;;) {
    auto socket = co_await common::accept_next(*listener, "tarneld::control", "tarneld.sock");
    if (!socket) co_return;
    auto permit = connection_permits.try_acquire();
    if (!permit) continue;  // closed without a byte
    connections.spawn(context->executor, "control connection",
                      serve_connection(std::move(*socket), std::move(*permit), context));
  }
}

}  // namespace

common::Result<std::unique_ptr<Server>> Server::bind(const asio::any_io_executor& executor,
                                                     const std::filesystem::path& vm_root,
                                                     Watch<api::Metrics> metrics,
                                                     std::shared_ptr<Runtime> runtime) {
  const auto path = api::control_socket_path(vm_root);
  // Checked before the file system is touched: a path with a NUL byte would reach the system
  // calls cut short, naming another file.
  if (auto endpoint = common::listening_endpoint(path); !endpoint)
    return std::unexpected(endpoint.error());
  if (::chmod(vm_root.c_str(), 0700) != 0) return std::unexpected(common::Error::last_os_error());
  auto bound = common::listen_on_socket_file(executor, vm_root, path.filename().string());
  if (!bound) return std::unexpected(bound.error());
  auto listener = std::make_shared<stream_protocol::acceptor>(std::move(*bound));
  auto context =
      std::make_shared<Context>(Context{executor, std::move(metrics), std::move(runtime)});
  auto accept = common::Task::spawn(executor, "accept control connections",
                                    accept_loop(std::move(listener), std::move(context)));
  return std::unique_ptr<Server>(new Server(path, std::move(accept)));
}

Server::~Server() {
  accept_.abort();
  monitor_.abort();
  ::unlink(path_.c_str());
}

}  // namespace tarnel::daemon::control
