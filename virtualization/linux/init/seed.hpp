#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// The cloud-init seed as the guest reads it: the kernel here has no ISO 9660 driver, so
// seed.iso is unpacked in user space.
struct Seed {
  std::filesystem::path files;  // where the ISO's files were unpacked
  std::string instance_id;
  std::string hostname;
  nlohmann::json user_data;  // the cloud-config document
};

common::Result<Seed> unpack_seed(const std::filesystem::path& iso,
                                 const std::filesystem::path& into);

}  // namespace tarnel::vz::linux_sandbox
