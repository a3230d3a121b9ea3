#pragma once

#include <stop_token>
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
// A stop requested before the archive has been read whole fails the import and records nothing,
// also when what arrived so far happens to end where an entry ends.
common::Result<std::vector<std::string>> import_archive(const containerd::Client& client, int fd,
                                                        const std::string& base_name = {},
                                                        std::stop_token stop = {});

}  // namespace tarnel::agent::images
