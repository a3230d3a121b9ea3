/*
 * Asks containerd's diff service to unpack one layer blob onto the mounts of a snapshot: the layer
 * descriptor and the mounts go into one Apply request, and the descriptor of the applied content
 * is converted back into the agent's struct.
 */
#include "guest-agent/containerd/diff.hpp"

#include <github.com/containerd/containerd/api/services/diff/v1/diff.grpc.pb.h>

namespace tarnel::agent::containerd::diff {
namespace api = ::containerd::services::diff::v1;

Result<Descriptor> apply(const Client& client, const Descriptor& layer,
                         const snapshots::Mounts& mounts) {
  auto stub = api::Diff::NewStub(client.channel());
  api::ApplyRequest request;
  to_proto(layer, *request.mutable_diff());
  *request.mutable_mounts() = mounts;
  api::ApplyResponse response;
  auto applied = invoke(client, "apply layer " + layer.digest, [&](grpc::ClientContext* context) {
    return stub->Apply(context, request, &response);
  });
  // On failure the call's error is passed on and the response is never read.
  if (!applied) return std::unexpected(applied.error());
  return from_proto(response.applied());
}

}  // namespace tarnel::agent::containerd::diff
