#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

// Image builds run the host's Docker CLI with Buildx against the builder named "tarnel", whose
// endpoint is the daemon's BuildKit socket and whose Buildx state is kept in the VM root, so that
// the user's own Buildx set-up is never touched.
namespace tarnel::api {

inline constexpr std::string_view builder_name = "tarnel";

// What the user is told when the Docker CLI cannot be run.
inline constexpr std::string_view docker_install_message =
    "Install Docker CLI with the Buildx plugin (0.14 or newer), ensure docker is on PATH, or set "
    "TARNEL_DOCKER to its absolute path";

// Variables that would send the Docker CLI elsewhere: removed from every run, unset by
// docker-env.
inline constexpr std::array<std::string_view, 4> foreign_docker_variables = {
    "DOCKER_CONTEXT", "BUILDKIT_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"};

// Variable name to value, in name order.
using Environment = std::map<std::string, std::string>;

// What points the Docker CLI and Compose at the VM and selects the builder.
Environment builder_environment(const std::filesystem::path& vm_root);

// POSIX shell text that unsets the foreign variables and exports `environment`, quoted so that
// `eval` gives back every value unchanged.
std::string shell_environment(const Environment& environment);

// "unix://" and the daemon's BuildKit socket.
std::string builder_endpoint(const std::filesystem::path& vm_root);

// The Docker CLI run with `arguments`: TARNEL_DOCKER when set (as given), else docker from
// PATH; the caller's environment with the builder's and without the foreign variables; no input.
common::SpawnOptions docker(const std::filesystem::path& vm_root,
                            std::vector<std::string> arguments);

// Whether `docker buildx inspect` shows the builder this VM needs.
common::Result<void> validate_builder(std::string_view inspect_output, std::string_view endpoint);

struct BuildOptions {
  std::string context;
  std::vector<std::string> tags;
  std::vector<std::string> build_args;  // KEY=VALUE
  std::optional<std::string> dockerfile;
  std::optional<std::string> target;
  bool no_cache = false;

  // The Docker CLI's arguments for this build.
  common::Result<std::vector<std::string>> arguments() const;
};

}  // namespace tarnel::api
