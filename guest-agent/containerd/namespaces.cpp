/*
 * Creates, lists and removes containerd namespaces, each through one unary call on a new stub.
 * Creating tolerates a namespace that already exists, so it can be repeated harmlessly; listing
 * returns only the names; removal passes containerd's answer on unchanged.
 */
#include "guest-agent/containerd/namespaces.hpp"

#include <github.com/containerd/containerd/api/services/namespaces/v1/namespace.grpc.pb.h>

namespace tarnel::agent::containerd::namespaces {
namespace api = ::containerd::services::namespaces::v1;

Result<void> ensure(const Client& client, std::string_view name) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::CreateNamespaceRequest request;
  request.mutable_namespace_()->set_name(std::string(name));
  api::CreateNamespaceResponse response;
  // ALREADY_EXISTS comes back as false rather than an error; either way the namespace exists
  // afterwards, so which of the two happened is dropped.
  auto created = invoke_tolerating(
      client, "create namespace", grpc::StatusCode::ALREADY_EXISTS,
      [&](grpc::ClientContext* context) { return stub->Create(context, request, &response); });
  if (!created) return std::unexpected(created.error());
  return {};
}

Result<std::vector<std::string>> list(const Client& client) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::ListNamespacesRequest request;
  api::ListNamespacesResponse response;
  auto listed = invoke(client, "list namespaces", [&](grpc::ClientContext* context) {
    return stub->List(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  for (const auto& entry : response.namespaces()) names.push_back(entry.name());
  return names;
}

Result<void> remove(const Client& client, std::string_view name) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::DeleteNamespaceRequest request;
  request.set_name(std::string(name));
  google::protobuf::Empty response;
  // No status is tolerated here: a missing namespace, or one containerd refuses to remove, comes
  // back as an error.
  return invoke(client, "remove namespace", [&](grpc::ClientContext* context) {
    return stub->Delete(context, request, &response);
  });
}

}  // namespace tarnel::agent::containerd::namespaces
