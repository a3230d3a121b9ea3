/*
 * Brings an existing VM's seed to the current provisioning. It parses user-data and meta-data and
 * refuses a managed instance id that belongs to another VM id or key. It then authorises the key
 * for the alpine user, merges the provisioning and moves the instance id to the current
 * generation. The new texts are compared with the stored ones; only when they differ is seed.iso
 * dropped and user-data, then meta-data, replaced.
 */
#include <algorithm>
#include <string>

#include "common/durable_file.hpp"
#include "daemon/provision/seed.hpp"
#include "daemon/provision/seed_iso.hpp"

namespace tarnel::daemon::seed {
namespace {

namespace fs = std::filesystem;
using common::Result;

// This must match the header that user_data_text writes, or a seed written here could not be read
// back.
constexpr std::string_view cloud_config_header = "#cloud-config\n";

Result<Document> parse(std::string_view text) {
  try {
    return Document::parse(text);
  } catch (const Document::exception& e) {
    return common::fail(e.what());
  }
}

Result<Document> parse_user_data(std::string_view text) {
  if (!text.starts_with(cloud_config_header))
    return common::fail("unrecognized VM cloud-init seed");
  return parse(text.substr(cloud_config_header.size()));
}

// The instance id may move to the current generation only if it is one of ours for this VM
// and key; any other managed id means the daemon's key changed under the VM.
Result<void> check_instance_id(const Document& meta_data, std::string_view vm_id,
                               std::string_view public_key) {
  auto id = meta_data.find("instance-id");
  // An absent or unmanaged id passes and is replaced by the current managed id. An example is a
  // seed from write_initial, whose id is the plain VM id.
  if (id == meta_data.end() || !is_managed_instance_id(*id)) return {};
  // The accepted ids are the base for this VM id and key hash, with the current suffix or an
  // earlier one.
  if (is_accepted_managed_instance_id(id->get_ref<const std::string&>(), vm_id, public_key))
    return {};
  return common::fail(
      "daemon SSH private key does not match this VM; restore the original identity");
}

Result<Document*> alpine_user(Document& user_data) {
  auto users = user_data.find("users");
  if (users == user_data.end() || !users->is_array())
    return common::fail("VM seed has no users array");
  auto is_alpine = [](const Document& user) {
    auto name = user.find("name");
    return user.is_object() && name != user.end() && *name == "alpine";
  };
  auto user = std::ranges::find_if(*users, is_alpine);
  if (user == users->end()) return common::fail("VM seed has no alpine user");
  return &*user;
}

Result<void> authorise(Document& user_data, std::string_view public_key) {
  auto user = alpine_user(user_data);
  if (!user) return std::unexpected(user.error());
  Document& alpine = **user;
  auto keys = alpine.find("ssh_authorized_keys");
  if (keys == alpine.end() || !keys->is_array()) return common::fail("VM seed has no SSH key list");
  // The key is appended only when it is absent, so keys already in the list stay and a repeated
  // refresh adds nothing.
  if (std::ranges::find(*keys, Document(public_key)) == keys->end()) keys->push_back(public_key);
  alpine["lock_passwd"] = false;
  alpine["hashed_passwd"] = "*";
  // Keep the guest's SSH host keys when the new instance id re-runs cloud-init.
  user_data["ssh_deletekeys"] = false;
  return {};
}

}  // namespace

Result<void> refresh(const fs::path& vm_directory, std::string_view vm_id,
                     std::string_view public_key) {
  fs::path seed_directory = vm_directory / "seed";
  auto user_data_file = common::read_file(seed_directory / "user-data");
  if (!user_data_file) return std::unexpected(user_data_file.error());
  auto meta_data_file = common::read_file(seed_directory / "meta-data");
  if (!meta_data_file) return std::unexpected(meta_data_file.error());

  auto user_data = parse_user_data(*user_data_file);
  if (!user_data) return std::unexpected(user_data.error());
  auto meta_data = parse(*meta_data_file);
  if (!meta_data) return std::unexpected(meta_data.error());
  if (!meta_data->is_object()) return common::fail("unrecognized VM cloud-init seed");

  if (auto checked = check_instance_id(*meta_data, vm_id, public_key); !checked) return checked;
  // This check comes after the instance id check, so a key mismatch is reported before user-data's
  // shape is.
  if (!user_data->is_object()) return common::fail("VM seed has no users array");
  if (auto authorised = authorise(*user_data, public_key); !authorised) return authorised;
  if (auto merged = merge_provisioning(*user_data); !merged) return merged;
  (*meta_data)["instance-id"] = current_managed_instance_id(vm_id, public_key);

  std::string new_user_data = user_data_text(*user_data);
  std::string new_meta_data = json_text(*meta_data);
  // Because authorise and merging change nothing the second time and members are dumped in sorted
  // order, a repeated refresh with the same key gives identical texts, and both files and seed.iso
  // are left untouched.
  if (new_user_data == *user_data_file && new_meta_data == *meta_data_file) return {};
  // The image goes before any file changes, so an image built from the old seed is never left next
  // to the new files.
  if (auto dropped = discard_seed_iso(vm_directory); !dropped) return dropped;
  // meta-data, which carries the instance id, is replaced only after user-data has been written.
  if (auto written = common::replace_file(seed_directory / "user-data", new_user_data); !written) {
    return written;
  }
  return common::replace_file(seed_directory / "meta-data", new_meta_data);
}

}  // namespace tarnel::daemon::seed
