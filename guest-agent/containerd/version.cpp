/*
 * Asks containerd's version service for its version and revision strings, going through invoke so
 * that a failed call becomes an error.
 */
#include "guest-agent/containerd/version.hpp"

#include <github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h>

namespace tarnel::agent::containerd {

Result<Version> version(const Client& client) {
  auto stub = ::containerd::services::version::v1::Version::NewStub(client.channel());
  // The version call takes no arguments, so its request is an empty message.
  google::protobuf::Empty request;
  ::containerd::services::version::v1::VersionResponse response;
  auto answered = invoke(client, "version", [&](grpc::ClientContext* context) {
    return stub->Version(context, request, &response);
  });
  if (!answered) return std::unexpected(answered.error());
  return Version{response.version(), response.revision()};
}

}  // namespace tarnel::agent::containerd
