#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/durable_file.hpp"

namespace tarnel::agent {

// `path` opened with `flags` below `root` as if `root` were "/": "..", absolute symbolic links
// and links that climb out all resolve within it, so that what a container put in its files
// never leads to the guest's own. Not open (errno set) when it cannot be.
common::File open_in_root(const std::filesystem::path& root, const std::filesystem::path& path,
                          int flags);

// A file looked up as open_in_root does.
struct ContainedFile {
  enum class Kind { missing, regular, other };
  Kind kind = Kind::missing;
  std::string text;  // of a regular file, at most the bytes asked for
};

ContainedFile read_contained_file(const std::filesystem::path& root,
                                  const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tarnel::agent
