#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/rpc/params.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

struct PortMapping {
  std::int64_t host_port = 0;
  std::int64_t container_port = 0;
  std::string protocol;
};

struct BindMount {
  std::string source;
  std::string target;
  bool read_only = false;
  bool create_host_path = false;
};

struct VolumeMount {
  std::string source;  // the volume's name; empty for a new anonymous volume
  std::string target;
  bool read_only = false;
};

struct Healthcheck {
  std::vector<std::string> test;
  std::int64_t interval = 0;  // nanoseconds, as all three durations
  std::int64_t timeout = 0;
  std::int64_t start_period = 0;
  std::int64_t retries = 0;
};

// What container.create and container.run are asked for.
struct CreateOptions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool stdin_once = false;
  bool tty = false;
  bool stdin = false;
  bool auto_remove = false;
  std::optional<std::string> hostname;
  std::optional<std::vector<std::string>> exposed_ports;
  std::string image;
  std::optional<std::string> name;
  std::vector<std::string> command;
  std::vector<std::string> env;
  std::vector<PortMapping> ports;
  std::optional<std::vector<BindMount>> binds;
  std::vector<VolumeMount> volumes;
  std::string restart;
  double cpus = 0;
  std::uint64_t memory_mib = 0;
  std::optional<Labels> labels;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  std::optional<std::map<std::string, std::vector<std::string>>> networks;
  std::optional<Healthcheck> healthcheck;
  // "host" (the default) or "private": whether the container sees the guest's cgroups.
  std::optional<std::string> cgroupns;
  // Absent for the default system call filter; "unconfined" runs without one.
  std::optional<std::string> seccomp;
  // Names for other containers on a shared network: alias → the other container's name.
  std::optional<std::map<std::string, std::string>> links;
};

// Strict decoding (as the other parameter records); no validation yet.
common::Result<CreateOptions> decode_create_options(const nlohmann::json& params);
// Back to the wire form, for the container's record.
nlohmann::json encode_create_options(const CreateOptions& options);

// The most command words, and the most environment entries, a process is given.
inline constexpr std::size_t max_process_words = 256;

// The checks every create passes, in order; the first failure is the answer.
common::Result<void> validate_create_options(const CreateOptions& options);

// The checks an extra process in a container passes: the same rules as for creates, applied
// to its command, environment, working directory and user.
common::Result<void> validate_exec(const std::vector<std::string>& command,
                                   const std::vector<std::string>& env, const std::string& workdir,
                                   const std::string& user);

// "no" for an empty policy.
std::string restart_policy(const CreateOptions& options);
// The network names and their aliases; "bridge" alone when none is named.
std::map<std::string, std::vector<std::string>> container_networks(const CreateOptions& options);

}  // namespace tarnel::agent
