#include "cli/request_runner.hpp"

#include "api/client.hpp"
#include "api/methods.hpp"
#include "cli/console.hpp"
#include "cli/interruptible.hpp"
#include "cli/result_rendering.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;

namespace {

// Writes what one event shows: its line in a --json event stream, or else its output or the
// rendered result.
common::Result<void> show_event(const Invocation& invocation, const RuntimeRequest& request,
                                bool streams, const api::RpcEvent& event) {
  if (invocation.json && streams) {
    // The protocol's own encoding, with the members re-sorted the way the client writes JSON.
    return write_stdout(json_line(nlohmann::json::parse(api::encode(event))));
  }
  if (const auto* out = std::get_if<api::RpcEvent::Stdout>(&event.value)) {
    return write_stdout(out->data);
  }
  if (const auto* err = std::get_if<api::RpcEvent::Stderr>(&event.value)) {
    return write_stderr(err->data);
  }
  if (const auto* result = std::get_if<api::RpcEvent::Result>(&event.value)) {
    return write_stdout(invocation.json ? pretty_json(result->data)
                                        : render_result(request.method, result->data));
  }
  return {};
}

asio::awaitable<common::Result<int>> run_and_render(Invocation invocation, RuntimeRequest request) {
  // Named rather than temporary: g++ 12 mishandles temporaries that live across a co_await.
  const bool streams = api::known_method(request.method).streams;
  const api::Request wire_request{.method = request.method, .params = request.params};
  auto connection = co_await api::connect_and_send(invocation.vm_root, wire_request);
  if (!connection) co_return std::unexpected(connection.error());
  api::EventReader events(*connection);
  for (;;) {
    const auto event = co_await events.next();
    if (!event) co_return std::unexpected(event.error());
    if (auto shown = show_event(invocation, request, streams, *event); !shown) {
      co_return std::unexpected(shown.error());
    }
    if (const auto* result = std::get_if<api::RpcEvent::Result>(&event->value)) {
      co_return success_status(request.method, result->data);
    }
    if (const auto* error = std::get_if<api::RpcEvent::Error>(&event->value)) {
      co_return common::fail(error->code + ": " + error->message);
    }
  }
}

}  // namespace

asio::awaitable<common::Result<int>> run_request_command(Invocation invocation,
                                                         RuntimeRequest request) {
  return interruptible(run_and_render(std::move(invocation), std::move(request)),
                       ListenFailure::report);
}

}  // namespace tarnel::cli
