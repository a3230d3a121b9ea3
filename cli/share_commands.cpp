#include <filesystem>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/declare.hpp"

namespace tarnel::cli {
namespace {

// The daemon resolves paths from its own working directory, not the user's: a relative PATH
// ("." included) is made absolute here, links left as they are. One that cannot be is sent as
// given, and the daemon refuses it.
std::string absolute_path(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error).lexically_normal().string();
  if (error) return path;
  if (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
  return absolute;
}

void add_path_argument(RequestCommand& command, const std::string& help) {
  auto path = std::make_shared<std::string>();
  command.app().add_option("PATH", *path, help)->required()->type_name("");
  command.member([path](nlohmann::json& params) { params["root"] = absolute_path(*path); });
}

}  // namespace

void add_share_commands(CLI::App& root, Registry& registry) {
  auto& share = add_group(root, "share",
                          "Configure host directories shared with the VM (applies after restart)");
  RequestCommand(add_command(share, "list"), registry, "share.list");
  RequestCommand(add_command(share, "configure"), registry, "share.configure")
      .text_list_argument(
          "ROOTS", "roots",
          "Replace all shared roots. Include your home and /tmp to retain defaults");
  RequestCommand add(add_command(share, "add", "Share one more host directory with the VM"),
                     registry, "share.add");
  add_path_argument(add, "The directory to share");
  RequestCommand remove(add_command(share, "remove", "Stop sharing a host directory", {"rm"}),
                        registry, "share.remove");
  add_path_argument(remove, "The shared directory, as configured or any path of it");
}

}  // namespace tarnel::cli
