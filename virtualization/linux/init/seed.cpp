/*
 * Unpacks a cloud-init seed ISO with osirrox into a directory, then parses its meta-data and
 * user-data files as JSON into a Seed. The Seed holds the unpack directory, the instance id, the
 * host name and the user-data object.
 */
#include "virtualization/linux/init/seed.hpp"

#include <fstream>
#include <sstream>

#include "virtualization/linux/command.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

// A missing file reads as empty text, which then fails to parse and is rejected below.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

common::Result<Seed> unpack_seed(const std::filesystem::path& iso,
                                 const std::filesystem::path& into) {
  auto unpacked = run_command({"osirrox", "-indev", iso.string(), "-extract", "/", into.string()});
  if (!unpacked) return std::unexpected(unpacked.error());
  // The seed's documents are JSON, which cloud-init reads as YAML; user-data starts with the
  // "#cloud-config" line.
  auto meta_data = nlohmann::json::parse(read_text(into / "meta-data"), nullptr, false);
  std::string user_text = read_text(into / "user-data");
  // Drops the whole first line, so "#cloud-config\n{...}" parses as {...}.
  if (user_text.starts_with("#cloud-config")) user_text.erase(0, user_text.find('\n') + 1);
  // Parsing with exceptions disabled yields a discarded value on bad input, which the object check
  // below turns into an error.
  auto user_data = nlohmann::json::parse(user_text, nullptr, false);
  if (!meta_data.is_object() || !user_data.is_object()) {
    return common::fail("The VM's seed.iso holds no readable meta-data and user-data");
  }
  return Seed{.files = into,
              .instance_id = meta_data.value("instance-id", ""),
              .hostname = meta_data.value("local-hostname", ""),
              .user_data = std::move(user_data)};
}

}  // namespace tarnel::vz::linux_sandbox
