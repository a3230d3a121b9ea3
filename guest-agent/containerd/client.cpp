/*
 * Opens a gRPC channel to containerd over a unix socket and builds per-call contexts that carry
 * the namespace and lease headers. The copies made by in_namespace and with_lease share the same
 * channel and differ only in those headers.
 */
#include "guest-agent/containerd/client.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace tarnel::agent::containerd {
namespace {

// Content is moved in chunks well below this; the limit only has to admit the largest
// listing containerd may answer with.
constexpr int max_message_bytes = 64 * 1024 * 1024;

}  // namespace

Result<Client> Client::connect(const std::filesystem::path& socket, std::string ns,
                               std::chrono::milliseconds time_limit) {
  grpc::ChannelArguments arguments;
  // Both directions are raised above gRPC's defaults so that large listings fit in one message.
  arguments.SetMaxReceiveMessageSize(max_message_bytes);
  arguments.SetMaxSendMessageSize(max_message_bytes);
  auto channel = grpc::CreateCustomChannel("unix://" + socket.string(),
                                           grpc::InsecureChannelCredentials(), arguments);
  // Blocks up to the deadline. Failing to connect becomes an error naming the socket.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + time_limit)) {
    return common::fail("cannot connect to containerd at " + socket.string());
  }
  return Client(std::move(channel), std::move(ns));
}

Client Client::in_namespace(std::string ns) const {
  // The copy shares the channel and keeps the lease; only the namespace changes.
  Client copy = *this;
  copy.namespace_ = std::move(ns);
  return copy;
}

Client Client::with_lease(std::string lease_id) const {
  Client copy = *this;
  // The namespace is kept, and the lease is replaced.
  copy.lease_ = std::move(lease_id);
  return copy;
}

std::unique_ptr<grpc::ClientContext> Client::context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("containerd-namespace", namespace_);
  // An empty lease means none, and the header is left out.
  if (!lease_.empty()) context->AddMetadata("containerd-lease", lease_);
  return context;
}

Error rpc_error(std::string_view operation, const grpc::Status& status) {
  // For example, "containerd get container: <message>".
  return Error("containerd " + std::string(operation) + ": " + status.error_message());
}

}  // namespace tarnel::agent::containerd
