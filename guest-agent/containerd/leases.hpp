#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::containerd::leases {

// A lease held while content and snapshots are being put together: containerd's garbage
// collector leaves whatever was made under it alone until it is deleted. Should the agent die
// first, the expiry label lets containerd drop it on its own.
class Lease {
 public:
  static Result<Lease> create(const Client& client,
                              std::chrono::seconds expiry = std::chrono::hours(24));
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  const std::string& id() const { return id_; }
  // The client whose calls make their objects under this lease.
  const Client& client() const { return leased_; }

 private:
  Lease(Client owner, std::string id);
  Client owner_;
  Client leased_;
  std::string id_;
};

// The ids of every lease in the client's namespace.
Result<std::vector<std::string>> lease_ids(const Client& client);
// Deletes a lease; `sync` waits for the garbage collection that the deletion sets off. One that
// is already gone counts as deleted.
Result<void> remove(const Client& client, const std::string& id, bool sync);

}  // namespace tarnel::agent::containerd::leases
