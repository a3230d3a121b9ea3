/*
 * Implements the runtime handle. It builds the OpenSSH command that runs the guest transport
 * program, and keeps the guest address and the last forwarding error behind reader-writer locks so
 * that other threads can read them. Guest calls, container listing, dispatch and the monitor are
 * handed over to their own modules. Every guest call needs an address: ssh() fails until
 * set_address has supplied one.
 */
#include "daemon/runtime/runtime.hpp"

#include <mutex>

#include "daemon/runtime/dispatch.hpp"
#include "daemon/runtime/monitor.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;

namespace {

// The name becomes the transport program's last argument. The return after the switch covers a
// value outside the enum.
const char* mode_name(TransportMode mode) {
  switch (mode) {
    case TransportMode::rpc:
      return "rpc";
    case TransportMode::docker:
      return "docker";
    case TransportMode::buildkit:
      return "buildkit";
  }
  return "rpc";
}

}  // namespace

// Building through make_shared lets monitor() and share_connection() call shared_from_this; on an
// object that no shared_ptr owns, that call throws bad_weak_ptr.
std::shared_ptr<Runtime> Runtime::create(const asio::any_io_executor& executor,
                                         std::filesystem::path root, std::string vm_id,
                                         RuntimeLimits limits,
                                         std::vector<shares::SharedRoot> vm_shares) {
  return std::make_shared<Runtime>(executor, std::move(root), std::move(vm_id), limits,
                                   std::move(vm_shares));
}

Runtime::Runtime(const asio::any_io_executor& executor, std::filesystem::path root,
                 std::string vm_id, RuntimeLimits limits, std::vector<shares::SharedRoot> vm_shares)
    : executor_(executor),
      root_(std::move(root)),
      vm_id_(std::move(vm_id)),
      limits_(limits),
      vm_shares_(std::move(vm_shares)),
      operation_lock_(executor),
      ports_(executor) {}

// The shared lock lets readers run together, and the value is returned as a copy, so no lock is
// held afterwards.
common::Result<asio::ip::address_v4> Runtime::address() const {
  std::shared_lock lock(address_mutex_);
  if (!address_)
    return common::fail("VM networking is not ready. Wait for Alpine provisioning to finish.");
  return *address_;
}

void Runtime::set_address(std::optional<asio::ip::address_v4> address) {
  std::unique_lock lock(address_mutex_);
  address_ = address;
}

std::optional<std::string> Runtime::forwarding_error() const {
  std::shared_lock lock(forwarding_error_mutex_);
  return forwarding_error_;
}

void Runtime::set_forwarding_error(std::optional<std::string> error) {
  std::unique_lock lock(forwarding_error_mutex_);
  forwarding_error_ = std::move(error);
}

// -F /dev/null ignores user configuration, and BatchMode rules out prompts. The keepalive settings
// drop a dead link after about 15 seconds, three missed probes five seconds apart. HostKeyAlias
// stores the guest's key under the VM id rather than its address, so accept-new records the first
// key and refuses a changed one even if the address moves.
std::vector<std::string> Runtime::ssh_options() const {
  const auto ssh_dir = root_ / ".ssh";
  return {
      "/usr/bin/ssh", "-F",
      "/dev/null",    "-T",
      "-i",           (ssh_dir / "id_ed25519").string(),
      "-o",           "IdentitiesOnly=yes",
      "-o",           "BatchMode=yes",
      "-o",           "ConnectTimeout=5",
      "-o",           "ServerAliveInterval=5",
      "-o",           "ServerAliveCountMax=3",
      "-o",           "StrictHostKeyChecking=accept-new",
      "-o",           "GlobalKnownHostsFile=/dev/null",
      "-o",           "UserKnownHostsFile=" + (ssh_dir / "known_hosts").string(),
      "-o",           "HostKeyAlias=tarnel-" + vm_id_,
  };
}

common::Result<common::SpawnOptions> Runtime::ssh(TransportMode mode) const {
  auto guest = address();
  if (!guest) return std::unexpected(guest.error());
  common::SpawnOptions command;
  command.argv = ssh_options();
  // control_path is empty while no shared connection to this address is up; the command then
  // connects by itself.
  if (auto shared = sharing_.control_path(*guest)) {
    // Never a master of its own: without the shared one it logs in by itself.
    for (auto option : {"-o", "ControlMaster=no", "-S"}) command.argv.emplace_back(option);
    command.argv.push_back(shared->string());
  }
  // The destination comes after every option, followed by the remote command that runs the
  // transport program through doas in the chosen mode.
  for (auto argument :
       {"alpine@" + guest->to_string(), std::string("doas"),
        std::string("/usr/local/libexec/tarnel-agent-proxy"), std::string(mode_name(mode))}) {
    command.argv.push_back(std::move(argument));
  }
  // call_guest refuses a child with any of the three pipes missing.
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  return command;
}

asio::awaitable<common::Result<nlohmann::json>> Runtime::request(api::Request request,
                                                                 EventSender events) {
  auto command = ssh(TransportMode::rpc);
  if (!command) co_return std::unexpected(command.error());
  co_return co_await call_guest(std::move(*command), std::move(request), std::move(events),
                                limits_.guest_operation);
}

asio::awaitable<common::Result<nlohmann::json>> Runtime::list_containers() {
  // The request carries no event sender and so runs under guest_operation; the monitor wraps it in
  // its shorter deadline.
  api::Request query{.method = "container.list", .params = nlohmann::json{{"all", true}}};
  co_return co_await request(std::move(query));
}

asio::awaitable<common::Result<nlohmann::json>> Runtime::dispatch(api::Request request,
                                                                  EventSender events) {
  co_return co_await dispatch_request(*this, std::move(request), std::move(events));
}

// shared_from_this lets the loop keep the runtime alive for as long as the task runs.
common::Task Runtime::monitor() { return start_monitor(shared_from_this()); }

}  // namespace tarnel::daemon
