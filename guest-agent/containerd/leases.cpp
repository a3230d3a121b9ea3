/*
 * Creates, lists and deletes containerd leases. A Lease object holds one lease for its lifetime:
 * create registers a prefixed id with an expiry label, the object keeps a client that tags calls
 * with that id, and its destructor deletes the lease and waits for the garbage collection that
 * follows. The free functions serve the start-up sweep, which finds leftover leases by their
 * prefix.
 */
#include "guest-agent/containerd/leases.hpp"

#include <github.com/containerd/containerd/api/services/leases/v1/leases.grpc.pb.h>

#include <ctime>

#include "common/random.hpp"
#include "fmt/chrono.h"
#include "fmt/format.h"
#include "guest-agent/containerd/interrupted_work.hpp"

namespace tarnel::agent::containerd::leases {
namespace api = ::containerd::services::leases::v1;

Result<Lease> Lease::create(const Client& client, std::chrono::seconds expiry) {
  // The prefix lets the start-up sweep recognise the lease as the agent's; the random part keeps
  // leases made at the same time apart.
  auto id = std::string(own_work_prefix) + common::random_hex(8);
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
  // The Lease is built only once containerd accepted the id, so its destructor never deletes a
  // lease that was not created.
  return Lease(client, std::move(id));
}

// owner_ is the plain client used later to delete the lease; leased_ is the one handed out for
// work under it.
Lease::Lease(Client owner, std::string id)
    : owner_(owner), leased_(owner.with_lease(id)), id_(std::move(id)) {}

Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), leased_(other.leased_), id_(std::exchange(other.id_, {})) {}

Lease::~Lease() {
  if (id_.empty()) return;
  // Deleting a lease sets off a garbage collection. Waiting for it keeps that collection from
  // running into the next call: a blob this lease held would otherwise be found present by the
  // next import, which then skips writing it, and be removed a moment later.
  (void)remove(owner_, id_, true);
}

Result<std::vector<std::string>> lease_ids(const Client& client) {
  auto stub = api::Leases::NewStub(client.channel());
  api::ListRequest request;
  api::ListResponse response;
  auto listed = invoke(client, "list leases", [&](grpc::ClientContext* context) {
    return stub->List(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> ids;
  for (const auto& lease : response.leases()) ids.push_back(lease.id());
  return ids;
}

// NOT_FOUND counts as success, so a lease that is already gone is not an error.
Result<void> remove(const Client& client, const std::string& id, bool sync) {
  auto stub = api::Leases::NewStub(client.channel());
  api::DeleteRequest request;
  request.set_id(id);
  request.set_sync(sync);
  google::protobuf::Empty response;
  auto removed = invoke_tolerating(
      client, "delete lease", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Delete(context, request, &response); });
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace tarnel::agent::containerd::leases
