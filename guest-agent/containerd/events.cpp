/*
 * Streams containerd's events to a callback over one server-streaming Subscribe call, which ends
 * when the handler declines, the stop token fires or the stream fails.
 */
#include "guest-agent/containerd/events.hpp"

#include <github.com/containerd/containerd/api/services/events/v1/events.grpc.pb.h>

namespace tarnel::agent::containerd::events {
namespace api = ::containerd::services::events::v1;

Result<void> subscribe(const Client& client, const std::vector<std::string>& filters,
                       const std::function<bool(const Envelope&)>& handler, std::stop_token stop) {
  auto stub = api::Events::NewStub(client.channel());
  api::SubscribeRequest request;
  for (const auto& filter : filters) request.add_filters(filter);
  auto context = client.context();
  // Cancelling the context is what wakes a Read blocked on the next event.
  std::stop_callback cancel(stop, [&context] { context->TryCancel(); });
  auto stream = stub->Subscribe(context.get(), request);
  Envelope envelope;
  while (stream->Read(&envelope)) {
    if (!handler(envelope)) {
      context->TryCancel();
      (void)stream->Finish();
      return {};
    }
  }
  auto status = stream->Finish();
  // A requested stop also ends the stream by cancellation, which counts as a normal end.
  if (stop.stop_requested()) return {};
  if (!status.ok()) return std::unexpected(rpc_error("subscribe to events", status));
  return {};
}

}  // namespace tarnel::agent::containerd::events
