#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "daemon/store/vm_config.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon::seed {

// The NoCloud documents. Members are sorted at every level (nlohmann::json keeps its objects
// sorted by name), which is the order the documents are written in.
using Document = nlohmann::json;

// Writes meta-data, user-data and network-config of a new VM into its (existing) seed
// directory by exclusive synced creation. Fits VmCreateRequest::write_seed.
common::Result<void> write_initial(const std::filesystem::path& seed_directory,
                                   const VmConfig& config, std::string_view public_key);

// Adds the guest's provisioning (package mirror, packages, files, start-up commands) to a
// user-data document. Applying it twice changes nothing.
common::Result<void> merge_provisioning(Document& user_data);

// Text forms of the documents as they are stored.
std::string user_data_text(const Document& user_data);
std::string json_text(const Document& document);

// Instance ids of the daemon's managed VM. They change with the VM, the daemon's key and the
// generation of the provisioning, so that cloud-init re-runs provisioning when one changes.
std::string managed_instance_base(std::string_view vm_id, std::string_view public_key);
std::string current_managed_instance_id(std::string_view vm_id, std::string_view public_key);
bool is_accepted_managed_instance_id(std::string_view instance_id, std::string_view vm_id,
                                     std::string_view public_key);

// True when the instance id marks a seed the daemon already manages.
bool is_managed_instance_id(const Document& instance_id);

// Brings the managed VM's seed to the current provisioning with `public_key` authorised.
// Writes nothing when the seed is already current; otherwise drops seed.iso first.
common::Result<void> refresh(const std::filesystem::path& vm_directory, std::string_view vm_id,
                             std::string_view public_key);

}  // namespace tarnel::daemon::seed
