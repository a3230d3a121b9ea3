#include "guest-agent/containerd/leases.hpp"

#include <github.com/containerd/containerd/api/services/leases/v1/leases.grpc.pb.h>

#include <ctime>

#include "common/random.hpp"
#include "fmt/chrono.h"
#include "fmt/format.h"

namespace tarnel::agent::containerd::leases {
namespace api = ::containerd::services::leases::v1;

Result<Lease> Lease::create(const Client& client, std::chrono::seconds expiry) {
  auto id = "tarnel-" + common::random_hex(8);
  auto stub = api::Leases::NewStub(client.channel());
  api::CreateRequest request;
  request.set_id(id);
  const auto expires = std::chrono::system_clock::now() + expiry;
  (*request.mutable_labels())["containerd.io/gc.expire"] = fmt::format(
      "{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(expires)));
  api::CreateResponse response;
  auto created = invoke(client, "create lease", [&](grpc::ClientContext* context) {
    return stub->Create(context, request, &response);
  });
  if (!created) return std::unexpected(created.error());
  return Lease(client, std::move(id));
}

Lease::Lease(Client owner, std::string id)
    : owner_(owner), leased_(owner.with_lease(id)), id_(std::move(id)) {}

Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), leased_(other.leased_), id_(std::exchange(other.id_, {})) {}

Lease::~Lease() {
  if (id_.empty()) return;
  auto stub = api::Leases::NewStub(owner_.channel());
  api::DeleteRequest request;
  request.set_id(id_);
  // Deleting a lease sets off a garbage collection. Waiting for it keeps that collection from
  // running into the next call: a blob this lease held would otherwise be found present by the
  // next import, which then skips writing it, and be removed a moment later.
  request.set_sync(true);
  google::protobuf::Empty response;
  (void)invoke(owner_, "delete lease", [&](grpc::ClientContext* context) {
    return stub->Delete(context, request, &response);
  });
}

}  // namespace tarnel::agent::containerd::leases
