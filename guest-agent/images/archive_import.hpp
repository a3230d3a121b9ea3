#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::images {

// Imports the images of a tar archive read from `fd` (a file or a pipe; gzip and other
// compressions are recognised): a docker-archive (manifest.json with RepoTags) or an OCI image
// layout (index.json). Every file streams into containerd's content store as it is read; only
// small documents are also kept in memory. Each image is unpacked for this platform and
// recorded under its names, which are returned. OCI images whose index names only a tag are
// named `base_name` with that tag; images without any name are recorded under their digest.
common::Result<std::vector<std::string>> import_archive(const containerd::Client& client, int fd,
                                                        const std::string& base_name = {});

}  // namespace tarnel::agent::images
