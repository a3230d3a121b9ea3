/*
 * Runs the two VM store commands from parsed arguments. create_vm reads and checks the SSH public
 * key file, builds a VmCreateRequest with the provisioning seed writer, and hands it to a VmStore
 * over the given root. configure_vm forwards only the new caps. Both log on success and pass store
 * errors back unchanged.
 */
#include "daemon/vm_commands.hpp"

#include <string>

#include "common/durable_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "daemon/provision/seed.hpp"
#include "daemon/runner/platform_words.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon {
namespace {

// One OpenSSH public key line is well under a kilobyte; the bound keeps a device or a wrong
// file given as the key from being read into memory without end.
constexpr std::size_t max_public_key_bytes = 16 * 1024;

}  // namespace

common::Result<void> create_vm(const VmCreateArgs& args) {
  // Asking for one byte past the bound lets an oversized key file show up as 16385 bytes and be
  // refused, instead of passing cut to exactly 16384.
  auto public_key = common::read_file(args.ssh_key, max_public_key_bytes + 1);
  if (!public_key) return std::unexpected(public_key.error());
  if (public_key->size() > max_public_key_bytes) {
    return common::fail("SSH public key file is larger than 16 KiB");
  }
  if (!common::is_valid_utf8(*public_key))
    return common::fail("SSH public key file is not UTF-8 text");
  VmCreateRequest request;
  request.name = args.name;
  request.image = args.image;
  request.public_key = std::move(*public_key);
  request.cpus = args.cpus;
  request.memory_mib = args.memory_mib;
  request.disk_gib = args.disk_gib;
  request.write_seed = seed::write_initial;
  // A store is built per call, since it holds nothing but the root path.
  auto directory = VmStore(args.vm_root).create(request);
  if (!directory) return std::unexpected(directory.error());
  common::log::info(runner::log_target(), "VM created; run it with `tarneld vm run`",
                    {{"vm", args.name}, {"directory", directory->string()}});
  return {};
}

common::Result<void> configure_vm(const VmConfigureArgs& args) {
  auto config = VmStore(args.vm_root).configure(args.name, args.cpus, args.memory_mib);
  if (!config) return std::unexpected(config.error());
  common::log::info(runner::log_target(), "Resource caps saved; they apply on the next VM start",
                    {{"vm", args.name},
                     {"cpus", std::to_string(config->cpus)},
                     {"memory_mib", std::to_string(config->memory_mib)}});
  return {};
}

}  // namespace tarnel::daemon
