#include "guest-agent/containerd/version.hpp"

#include <github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h>

namespace tarnel::agent::containerd {

Result<Version> version(const Client& client) {
  auto stub = ::containerd::services::version::v1::Version::NewStub(client.channel());
  google::protobuf::Empty request;
  ::containerd::services::version::v1::VersionResponse response;
  auto status = stub->Version(client.context().get(), request, &response);
  if (!status.ok()) return std::unexpected(rpc_error("version", status));
  return Version{response.version(), response.revision()};
}

}  // namespace tarnel::agent::containerd
