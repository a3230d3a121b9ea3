#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/builds/buildah.hpp"
#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::builds {

struct ImportedImage {
  std::string id;                  // the agent's id of the image: its top document's digest
  std::vector<std::string> names;  // full names; the id alone for an image without tags
};

// Moves the image that buildah built (`image_id`) into the agent's store, unpacked and so
// runnable at once, named by each of `tags` (full names). Blocking; for a worker thread. A stop
// requested before the import is whole records nothing.
common::Result<ImportedImage> import_result(const containerd::Client& client,
                                            const BuildahStore& store, const std::string& image_id,
                                            const std::vector<std::string>& tags,
                                            const std::filesystem::path& scratch,
                                            std::stop_token stop);

}  // namespace tarnel::agent::builds
