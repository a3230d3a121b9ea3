#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/descriptor.hpp"

namespace tarnel::agent::containerd::images {

// containerd's image record: a name pointing at the top descriptor of an image (a manifest or
// an index).
struct Image {
  std::string name;
  std::map<std::string, std::string> labels;
  Descriptor target;
  std::int64_t created = 0;  // Unix seconds
};

// Empty when there is no image of that name.
Result<std::optional<Image>> get(const Client& client, std::string_view name);
// Filters in containerd's syntax ("name==...", "target.digest==..."); none lists all.
Result<std::vector<Image>> list(const Client& client, const std::vector<std::string>& filters = {});
// Creates the record, or points an existing one at the new target and labels.
Result<Image> put(const Client& client, const Image& image);
// With `sync`, containerd collects the garbage the removal leaves before answering. Returns
// false when there was no such image.
Result<bool> remove(const Client& client, std::string_view name, bool sync = true);

}  // namespace tarnel::agent::containerd::images
