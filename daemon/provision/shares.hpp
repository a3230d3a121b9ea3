#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::daemon::shares {

// A host directory that the VM sees through its shared-directory device.
struct SharedRoot {
  std::string source;                // canonical absolute host path
  std::string guest;                 // where the VM sees it, derived from `source` only
  std::vector<std::string> aliases;  // other host spellings of the same directory

  bool operator==(const SharedRoot&) const = default;
};

inline constexpr std::size_t max_shared_roots = 64;

// Validates the user's paths and merges those naming the same directory.
common::Result<std::vector<SharedRoot>> normalize(const std::vector<std::string>& paths);

// The roots configured in `<vm root>/shared-roots.json`, or the home directory and /tmp when
// the file does not exist.
common::Result<std::vector<SharedRoot>> load(const std::filesystem::path& vm_root);

// Validates `paths` and only then stores them, unchanged, as the user's list.
common::Result<std::vector<SharedRoot>> save(const std::filesystem::path& vm_root,
                                             const std::vector<std::string>& paths);

// The user's list with `path` added (as given, unless that very string is in it already),
// validated and stored.
common::Result<std::vector<SharedRoot>> add(const std::filesystem::path& vm_root,
                                            const std::string& path);

// The user's list without the entries that name `path`'s directory, by their spelling or by
// where they lead, validated and stored. Refused when no entry names it.
common::Result<std::vector<SharedRoot>> remove(const std::filesystem::path& vm_root,
                                               const std::string& path);

// Writes the current roots into the VM's seed for the guest, dropping the seed image when the
// staged file changed so that the next start rebuilds it.
common::Result<std::vector<SharedRoot>> stage(const std::filesystem::path& vm_root,
                                              const std::filesystem::path& vm_directory);

// The compact form the guest reads. A root that holds `vm_root` (or lies in it) names that part
// of it as private, which containers may not bind.
std::string staged_document(const std::vector<SharedRoot>& roots,
                            const std::filesystem::path& vm_root);

}  // namespace tarnel::daemon::shares
