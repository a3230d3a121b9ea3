/*
 * Builds and writes the three NoCloud documents of a new VM. meta-data uses the VM id as its
 * instance id, and network-config puts eth0 on DHCP, matched by the VM's MAC address. user-data
 * defines the alpine user, root growth and the base start-up commands, and is merged with the
 * guest's provisioning. Each document is written as two-space-indented JSON; user-data comes after
 * the #cloud-config header.
 */
#include <string>
#include <vector>

#include "common/durable_file.hpp"
#include "daemon/provision/seed.hpp"

namespace tarnel::daemon::seed {
namespace {

using Command = std::vector<std::string>;

// Prints the readiness marker and the guest's address on the console; runs last at first boot.
const Command ready_marker = {
    "sh", "-c",
    "printf '\\nTARNEL_GUEST_READY\\n' > /dev/hvc0; ip -4 address show dev eth0 > /dev/hvc0"};

// The instance id is the plain VM id, without the managed prefix, so has_managed_seed reports
// false until refresh writes a managed id.
Document meta_data(const VmConfig& config) {
  return {{"instance-id", config.id}, {"local-hostname", config.name}};
}

Document network_config(const VmConfig& config) {
  Document interface = {{"type", "physical"},
                        {"name", "eth0"},
                        {"mac_address", config.mac_address},
                        {"subnets", Document::array({Document{{"type", "dhcp"}}})}};
  return {{"version", 1}, {"config", Document::array({interface})}};
}

Document base_user_data(std::string_view public_key) {
  // hashed_passwd "*" matches no password, while lock_passwd false leaves the account unlocked, so
  // the user can still log in with the SSH key.
  Document user = {{"groups", {"wheel"}},  {"hashed_passwd", "*"},
                   {"lock_passwd", false}, {"name", "alpine"},
                   {"shell", "/bin/ash"},  {"ssh_authorized_keys", {std::string(public_key)}}};
  Document growpart = {{"devices", {"/"}}, {"ignore_growroot_disabled", false}, {"mode", "auto"}};
  Document runcmd = Document::array();
  runcmd.push_back(Command{"rc-update", "add", "acpid", "default"});
  runcmd.push_back(Command{"rc-service", "acpid", "start"});
  // The marker goes last; merge_provisioning inserts its commands in front of it.
  runcmd.push_back(ready_marker);
  return {{"disable_root", true},
          {"growpart", growpart},
          {"packages", {"acpid"}},
          {"resize_rootfs", true},
          {"runcmd", runcmd},
          {"ssh_pwauth", false},
          {"users", Document::array({user})}};
}

}  // namespace

std::string json_text(const Document& document) {
  // The replace handler substitutes invalid UTF-8 instead of throwing. ensure_ascii false writes
  // non-ASCII text as it is.
  return document.dump(2, ' ', false, Document::error_handler_t::replace);
}

std::string user_data_text(const Document& user_data) {
  return "#cloud-config\n" + json_text(user_data) + "\n";
}

common::Result<void> write_initial(const std::filesystem::path& seed_directory,
                                   const VmConfig& config, std::string_view public_key) {
  Document user_data = base_user_data(public_key);
  // Merging happens before any file is created. create_file creates exclusively, so a seed file
  // that already exists makes this fail.
  if (auto merged = merge_provisioning(user_data); !merged) return merged;
  if (auto written =
          common::create_file(seed_directory / "meta-data", json_text(meta_data(config)));
      !written) {
    return written;
  }
  if (auto written = common::create_file(seed_directory / "user-data", user_data_text(user_data));
      !written) {
    return written;
  }
  return common::create_file(seed_directory / "network-config", json_text(network_config(config)));
}

}  // namespace tarnel::daemon::seed
