#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "guest-agent/containerd/client.hpp"

// Declared only: the files that read a mount include its generated header.
namespace containerd::types {
class Mount;
}

namespace tarnel::agent::containerd::snapshots {

using Labels = std::map<std::string, std::string>;
// Mounts as containerd describes them, handed on unchanged to the diff service or a task.
using Mounts = google::protobuf::RepeatedPtrField<::containerd::types::Mount>;

enum class Kind { Unknown, View, Active, Committed };

struct Info {
  std::string name;
  std::string parent;
  Kind kind = Kind::Unknown;
  Labels labels;
};

// An active (writable) snapshot on top of `parent` (empty for none).
Result<Mounts> prepare(const Client& client, std::string_view snapshotter, std::string_view key,
                       std::string_view parent, const Labels& labels = {});
Result<Mounts> mounts(const Client& client, std::string_view snapshotter, std::string_view key);
// Turns the active snapshot `key` into the committed snapshot `name`; false when `name` exists
// already (the active snapshot is then left as it was).
Result<bool> commit(const Client& client, std::string_view snapshotter, std::string_view name,
                    std::string_view key, const Labels& labels = {});
// Empty when there is no such snapshot.
Result<std::optional<Info>> stat(const Client& client, std::string_view snapshotter,
                                 std::string_view key);
// Missing snapshots are not an error.
Result<void> remove(const Client& client, std::string_view snapshotter, std::string_view key);

}  // namespace tarnel::agent::containerd::snapshots
