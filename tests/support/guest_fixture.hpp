#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// Plays the VM's guest side for the SSH transport: a network namespace joined to this machine
// by a veth pair, a real sshd on port 22 at the guest address, a user `alpine` that logs in
// with a key made for the fixture, the doas rules and the transport program from guest/.
// The user, the rules and the program exist only in the sshd's private mount namespace, so the
// machine's own /etc, /usr/local and /run stay untouched; in there /run/tarnel-agent.sock and
// /run/buildkit/buildkitd.sock lead to agent_socket() and buildkit_socket() on this machine,
// where the test runs whatever plays the agent. Needs root. Destruction removes everything.
class GuestFixture {
 public:
  static common::Result<std::unique_ptr<GuestFixture>> start();

  GuestFixture(const GuestFixture&) = delete;
  GuestFixture& operator=(const GuestFixture&) = delete;
  ~GuestFixture();

  // A VM root whose .ssh holds the identity that the guest accepts (id_ed25519).
  const std::filesystem::path& vm_root() const { return vm_root_; }
  const std::string& guest_address() const { return guest_address_; }
  const std::string& netns() const { return netns_; }
  const std::filesystem::path& agent_socket() const { return agent_socket_; }
  const std::filesystem::path& buildkit_socket() const { return buildkit_socket_; }

  // `argv` as a command that runs inside the guest's network and mount namespaces.
  std::vector<std::string> in_guest(std::vector<std::string> argv) const;

  // A listening TCP socket on guest_address():port inside the guest's network (file
  // descriptor, owned by the caller).
  common::Result<int> listen_in_guest(std::uint16_t port) const;

 private:
  GuestFixture() = default;
  common::Result<void> prepare_files();
  common::Result<void> make_network();
  common::Result<void> start_sshd();

  TempDir dir_;
  std::filesystem::path vm_root_;
  std::filesystem::path agent_socket_;
  std::filesystem::path buildkit_socket_;
  std::string netns_;
  std::string host_link_;
  std::string host_address_;
  std::string guest_address_;
  bool network_made_ = false;
  std::unique_ptr<DaemonProcess> sshd_;
};

}  // namespace tarnel::test
