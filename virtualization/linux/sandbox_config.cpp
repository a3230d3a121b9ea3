/*
 * Converts a SandboxConfig to and from the single JSON object passed on the init program's command
 * line. Both directions use the same flat key names, with the shares as an object mapping each
 * name to a path string.
 */
#include "virtualization/linux/sandbox_config.hpp"

#include <nlohmann/json.hpp>

namespace tarnel::vz::linux_sandbox {

std::string to_json(const SandboxConfig& config) {
  nlohmann::json shares = nlohmann::json::object();
  // Paths are written as strings, and the reader turns them back into paths.
  for (const auto& [name, source] : config.shares) shares[name] = source.string();
  return nlohmann::json{
      {"directory", config.directory.string()},
      {"disk_offset", config.disk.offset},
      {"disk_size", config.disk.size},
      {"guest_link", config.guest_link},
      {"mac_address", config.mac_address},
      {"host_address", config.addresses.host},
      {"guest_address", config.addresses.guest},
      {"subnet", config.addresses.subnet},
      {"shares", shares},
  }
      .dump();
}

// A missing key or a wrongly typed value throws a json exception. Like a parse error, it becomes a
// failed Result, so no partly filled config is returned.
common::Result<SandboxConfig> sandbox_config_from_json(std::string_view text) {
  try {
    auto document = nlohmann::json::parse(text);
    SandboxConfig config;
    config.directory = document.at("directory").get<std::string>();
    config.disk = {document.at("disk_offset").get<std::uint64_t>(),
                   document.at("disk_size").get<std::uint64_t>()};
    config.guest_link = document.at("guest_link").get<std::string>();
    config.mac_address = document.at("mac_address").get<std::string>();
    config.addresses = {document.at("host_address").get<std::string>(),
                        document.at("guest_address").get<std::string>(),
                        document.at("subnet").get<std::string>()};
    for (const auto& [name, source] : document.at("shares").items())
      config.shares[name] = source.get<std::string>();
    return config;
  } catch (const nlohmann::json::exception& error) {
    return common::fail(std::string("Invalid sandbox configuration: ") + error.what());
  }
}

}  // namespace tarnel::vz::linux_sandbox
