#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "virtualization/linux/sandbox_names.hpp"

namespace tarnel::vz::linux_sandbox {

// The addresses of a sandbox's /30 in 192.168.0.0/16: the host end of the veth pair is the
// guest's gateway.
struct GuestAddresses {
  std::string host;    // "192.168.a.b+1"
  std::string guest;   // "192.168.a.b+2"
  std::string subnet;  // "192.168.a.b/30"
};

// The sandbox's link to the host: a veth pair on a free /30, with outbound NAT and forwarding
// for that /30 only, as the product's NAT gives. Destroying it deletes the pair (the guest's
// end goes with it) and exactly the rules it added.
class SandboxNetwork {
 public:
  static common::Result<SandboxNetwork> create(const SandboxNames& names);
  // Deletes the pair and the rules of a sandbox whose daemon was killed.
  static void remove_leftovers(const SandboxNames& names);

  SandboxNetwork(SandboxNetwork&& other) noexcept;
  SandboxNetwork& operator=(SandboxNetwork&&) = delete;
  ~SandboxNetwork();

  const GuestAddresses& addresses() const { return addresses_; }
  // Hands the guest's end to the network namespace of `pid`.
  common::Result<void> move_guest_end(pid_t pid) const;

 private:
  SandboxNetwork(SandboxNames names, GuestAddresses addresses)
      : names_(std::move(names)), addresses_(std::move(addresses)) {}

  SandboxNames names_;
  GuestAddresses addresses_;
  bool owned_ = true;
};

}  // namespace tarnel::vz::linux_sandbox
