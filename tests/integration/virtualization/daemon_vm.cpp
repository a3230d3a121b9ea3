/*
 * Creates a VM through the tarneld binary and makes it ready to boot, and calls the guest agent
 * over SSH. make_daemon_vm generates a passwordless ed25519 key and extracts the built-in disk. It
 * then runs "tarneld vm create devbox" and loads the VM's directory and config through VmStore.
 * Finally it stages the shares and the guest agent and builds seed.iso, in that order. A failed
 * step throws runtime_error named after that step. agent_call sends one request line to the agent
 * proxy and returns its output or a "failed: " message.
 */
#include "tests/integration/virtualization/daemon_vm.hpp"

#include <stdexcept>

#include "daemon/provision/guest_agent.hpp"
#include "daemon/provision/seed_iso.hpp"
#include "daemon/provision/shares.hpp"
#include "daemon/store/alpine.hpp"
#include "daemon/store/vm_store.hpp"
#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;

// Unwraps a Result or throws "step: message", for example "seed.iso: cannot create NoCloud ISO:
// ..."; for void results nothing is returned.
template <class T>
T checked(common::Result<T> result, const char* step) {
  if (!result) throw std::runtime_error(std::string(step) + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

DaemonVm make_daemon_vm(const fs::path& vm_root, std::uint32_t cpus, std::uint64_t memory_mib,
                        std::uint64_t disk_gib) {
  DaemonVm vm;
  vm.private_key = vm_root / "id_ed25519";
  checked(run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", vm.private_key}),
          "ssh-keygen");
  {
    // The block limits image to the create call that consumes its path.
    auto image = checked(daemon::alpine::extract_builtin_disk(vm_root), "built-in disk");
    checked(run_checked({TARNELD_PATH, "vm", "create", "devbox", "--image", image.path(),
                         "--ssh-key", vm.private_key.string() + ".pub", "--cpus",
                         std::to_string(cpus), "--memory-mib", std::to_string(memory_mib),
                         "--disk-gib", std::to_string(disk_gib), "--vm-root", vm_root}),
            "tarneld vm create");
  }
  daemon::VmStore store(vm_root);
  vm.directory = checked(store.directory("devbox"), "VM directory");
  vm.config = checked(store.load("devbox"), "config.json");
  auto shares = checked(daemon::shares::stage(vm_root, vm.directory), "shared roots");
  vm.shares_json = daemon::shares::staged_document(shares, vm_root);
  checked(daemon::guest_agent::stage(vm.directory / "seed"), "guest agent");
  // The guest agent must be staged into seed first, because the ISO is built from that directory
  // and an existing seed.iso is kept rather than rebuilt.
  checked(run_to_end(daemon::ensure_seed_iso(vm.directory)), "seed.iso");
  return vm;
}

// fd 3 reads from a process substitution that prints the request line and then sleeps. holder=$!
// is that substitution's pid. "${@:2}" runs the ssh words appended after request, since
// "agent_call" fills $0 and request fills $1. The script exits with ssh's status.
std::string agent_call(const DaemonVm& vm, const std::string& address, const std::string& request) {
  // The transport takes the end of its input as the host leaving and cancels the call, so the
  // input stays open after the request line, as the daemon keeps it, until ssh has ended; then
  // what held it open is ended.
  std::vector<std::string> argv{
      "bash", "-c",
      "exec 3< <(printf '%s\\n' \"$1\"; exec sleep 60 2>/dev/null); holder=$!; "
      "\"${@:2}\" <&3; status=$?; kill $holder; exit $status",
      "agent_call", request};
  for (auto& word : guest_ssh(vm.private_key, address, "-T",
                              {"doas", "/usr/local/libexec/tarnel-agent-proxy", "rpc"})) {
    argv.push_back(std::move(word));
  }
  // Failures come back as text starting with "failed: " instead of throwing, so a caller can print
  // whatever happened.
  auto output = run_checked(std::move(argv), std::chrono::seconds(30));
  return output ? *output : "failed: " + output.error().message();
}

// Looks for a compact "type":"result" member anywhere in the output; spaced JSON would not match.
bool answers_runtime_info(const std::string& output) {
  return output.find(R"("type":"result")") != std::string::npos;
}

}  // namespace tarnel::test
