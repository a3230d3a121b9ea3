#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containers/create_options.hpp"

namespace tarnel::agent {

// What the agent keeps about one container beyond what containerd holds: its options, its
// history of starts and exits, its addresses and its health.
struct ContainerRecord {
  std::string id;
  std::string name;
  std::string image_id;    // the image's digest at creation
  std::string image_name;  // the image's name in containerd's store
  std::string boot_id;     // of the VM at the last start
  std::uint32_t pid = 0;
  CreateOptions options;
  std::int64_t created = 0;  // nanoseconds since the epoch, as the next two
  std::int64_t started = 0;
  std::int64_t finished = 0;
  // Set by an explicit stop: the restart policy leaves the container alone.
  bool stopped = false;
  std::int64_t restart_attempts = 0;
  std::int64_t exit_code = 0;
  // The kernel ended the last run for want of memory.
  bool oom_killed = false;
  std::string error;                             // why the last start failed
  std::map<std::string, std::string> addresses;  // network name -> IPv4 address
  std::string health_status;                     // "", "starting", "healthy", "unhealthy"
  std::int64_t health_failures = 0;
  // The volumes made for the container alone (anonymous): they may go with it.
  std::vector<std::string> anonymous_volumes;
};

nlohmann::json encode_record(const ContainerRecord& record);
common::Result<ContainerRecord> decode_record(const nlohmann::json& object);

// The records on disk: <containers>/<id>/config.json in a directory of mode 0700, each write
// an atomic replacement. Callers serialise changes to one container.
class RecordStore {
 public:
  explicit RecordStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The container's own directory (its record, hosts file, output pipes).
  std::filesystem::path directory_of(const std::string& id) const { return directory_ / id; }
  common::Result<void> save(const ContainerRecord& record) const;
  // Empty when the container has no record.
  common::Result<std::optional<ContainerRecord>> load(const std::string& id) const;
  // Whether `reference` is a whole container id (32 lower-case hexadecimal digits) with a record:
  // what a client names a container by most of the time, found without reading every record.
  bool holds_id(const std::string& reference) const;
  // Every record that can be read, in no particular order.
  std::vector<ContainerRecord> list() const;
  // Deletes the container's directory and all in it; a missing one is not an error.
  common::Result<void> remove(const std::string& id) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace tarnel::agent
