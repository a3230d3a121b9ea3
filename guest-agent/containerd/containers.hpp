#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containerd/client.hpp"

// Declared only: the generated message headers are heavy, so only the files that read a
// record's fields include them.
namespace containerd::services::containers::v1 {
class Container;
}

namespace tarnel::agent::containerd::containers {

// containerd's container record as its API defines it (id, labels, image, runtime, OCI spec,
// snapshotter and snapshot key).
using Container = ::containerd::services::containers::v1::Container;

// Empty when there is no container of that id.
Result<std::optional<Container>> get(const Client& client, std::string_view id);
// Filters in containerd's syntax ("image==...", "labels.\"tarnel.name\"==..."); none lists all.
Result<std::vector<Container>> list(const Client& client,
                                    const std::vector<std::string>& filters = {});
Result<Container> create(const Client& client, const Container& container);
// Changes the fields named in `paths` ("labels", "spec", "labels.tarnel.name", ...).
Result<Container> update(const Client& client, const Container& container,
                         const std::vector<std::string>& paths);
// Missing containers are not an error.
Result<void> remove(const Client& client, std::string_view id);

}  // namespace tarnel::agent::containerd::containers
