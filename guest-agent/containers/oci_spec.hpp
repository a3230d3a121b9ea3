#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containers/create_options.hpp"
#include "guest-agent/containers/user_lookup.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// The container's cgroup, below the root of every cgroup hierarchy.
inline std::string cgroups_path_of(const std::string& id) { return "/tarnel/" + id; }

// The type under which containerd carries an extra process's OCI process spec.
inline constexpr const char* process_spec_type =
    "types.containerd.io/opencontainers/runtime-spec/1/Process";

// A mount into the container as the OCI spec lists it.
struct SpecMount {
  std::string source;
  std::string destination;
  bool read_only = false;
};

struct SpecInputs {
  std::string id;
  const CreateOptions* options = nullptr;
  // The "config" section of the image configuration (User, WorkingDir, Env, Entrypoint, Cmd).
  nlohmann::json image_config = nlohmann::json::object();
  std::string netns_path;
  std::string hosts_file;
  std::string resolv_conf;
  std::vector<SpecMount> mounts;  // volumes and binds, already translated to guest paths
  // The hard limit on open files this process inherited: the container may not ask for more.
  std::uint64_t open_files_hard_limit = 1024;
};

// The OCI spec of a new container.
common::Result<nlohmann::json> build_oci_spec(const SpecInputs& inputs);

// The process of an extra command run in the container (exec, health probes): the container's
// user, environment and working directory, with the given overrides (a user already looked up).
common::Result<nlohmann::json> exec_process_spec(const nlohmann::json& container_spec,
                                                 const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env,
                                                 const std::string& workdir,
                                                 const std::optional<ProcessUser>& user,
                                                 bool terminal);

// The "user" member of an OCI process description.
nlohmann::json user_spec(const ProcessUser& user);

// The environment `base` with `overrides` applied by name.
std::vector<std::string> merge_env(std::vector<std::string> base,
                                   const std::vector<std::string>& overrides);

}  // namespace tarnel::agent
