/*
 * Thin wrappers over containerd's Containers gRPC service. Each call builds a stub on the client's
 * channel, fills in the request and runs it through invoke or invoke_tolerating, so a failed
 * status becomes an error that names the operation. Results are then moved out of the response
 * message. Nothing is cached, so each call is one round trip.
 */
#include "guest-agent/containerd/containers.hpp"

#include <github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h>

namespace tarnel::agent::containerd::containers {
namespace api = ::containerd::services::containers::v1;

Result<std::optional<Container>> get(const Client& client, std::string_view id) {
  auto stub = api::Containers::NewStub(client.channel());
  api::GetContainerRequest request;
  request.set_id(std::string(id));
  api::GetContainerResponse response;
  // NOT_FOUND is tolerated, so that a missing container comes back as nullopt rather than an
  // error.
  auto found = invoke_tolerating(
      client, "get container", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Get(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  // Moving the record out of the response avoids copying its OCI spec.
  return std::move(*response.mutable_container());
}

Result<std::vector<Container>> list(const Client& client, const std::vector<std::string>& filters) {
  auto stub = api::Containers::NewStub(client.channel());
  api::ListContainersRequest request;
  // An empty filter list sends no filters.
  for (const auto& filter : filters) request.add_filters(filter);
  api::ListContainersResponse response;
  auto listed = invoke(client, "list containers", [&](grpc::ClientContext* context) {
    return stub->List(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  // Move iterators let each record leave the response without being copied.
  return std::vector<Container>(std::make_move_iterator(response.mutable_containers()->begin()),
                                std::make_move_iterator(response.mutable_containers()->end()));
}

Result<Container> create(const Client& client, const Container& container) {
  auto stub = api::Containers::NewStub(client.channel());
  api::CreateContainerRequest request;
  *request.mutable_container() = container;
  api::CreateContainerResponse response;
  auto created = invoke(client, "create container", [&](grpc::ClientContext* context) {
    return stub->Create(context, request, &response);
  });
  if (!created) return std::unexpected(created.error());
  return std::move(*response.mutable_container());
}

Result<Container> update(const Client& client, const Container& container,
                         const std::vector<std::string>& paths) {
  auto stub = api::Containers::NewStub(client.channel());
  api::UpdateContainerRequest request;
  *request.mutable_container() = container;
  // Only the paths named in the update mask are changed; the other fields sent are left alone.
  for (const auto& path : paths) request.mutable_update_mask()->add_paths(path);
  api::UpdateContainerResponse response;
  auto updated = invoke(client, "update container", [&](grpc::ClientContext* context) {
    return stub->Update(context, request, &response);
  });
  if (!updated) return std::unexpected(updated.error());
  // containerd's answer is returned, not the input record.
  return std::move(*response.mutable_container());
}

Result<void> remove(const Client& client, std::string_view id) {
  auto stub = api::Containers::NewStub(client.channel());
  api::DeleteContainerRequest request;
  request.set_id(std::string(id));
  google::protobuf::Empty response;
  // NOT_FOUND is tolerated, so removing the same id twice succeeds both times.
  auto removed = invoke_tolerating(
      client, "remove container", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Delete(context, request, &response); });
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace tarnel::agent::containerd::containers
