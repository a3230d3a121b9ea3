#include "guest-agent/containerd/namespaces.hpp"

#include <github.com/containerd/containerd/api/services/namespaces/v1/namespace.grpc.pb.h>

namespace tarnel::agent::containerd::namespaces {
namespace api = ::containerd::services::namespaces::v1;

Result<void> ensure(const Client& client, std::string_view name) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::CreateNamespaceRequest request;
  request.mutable_namespace_()->set_name(std::string(name));
  api::CreateNamespaceResponse response;
  auto status = stub->Create(client.context().get(), request, &response);
  if (!status.ok() && status.error_code() != grpc::StatusCode::ALREADY_EXISTS) {
    return std::unexpected(rpc_error("create namespace", status));
  }
  return {};
}

Result<std::vector<std::string>> list(const Client& client) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::ListNamespacesRequest request;
  api::ListNamespacesResponse response;
  auto status = stub->List(client.context().get(), request, &response);
  if (!status.ok()) return std::unexpected(rpc_error("list namespaces", status));
  std::vector<std::string> names;
  for (const auto& entry : response.namespaces()) names.push_back(entry.name());
  return names;
}

Result<void> remove(const Client& client, std::string_view name) {
  auto stub = api::Namespaces::NewStub(client.channel());
  api::DeleteNamespaceRequest request;
  request.set_name(std::string(name));
  google::protobuf::Empty response;
  auto status = stub->Delete(client.context().get(), request, &response);
  if (!status.ok()) return std::unexpected(rpc_error("remove namespace", status));
  return {};
}

}  // namespace tarnel::agent::containerd::namespaces
