/*
 * Reads a file out of a container's root snapshot by searching its layers front to back, as an
 * overlay would present them. layers_of puts the mount paths in that order, read_contained_file
 * looks for the file within each layer, and is_opaque ends the search at a directory that hides
 * the layers below.
 */
#include "guest-agent/containers/layered_file.hpp"

#include <github.com/containerd/containerd/api/types/mount.pb.h>
#include <sys/xattr.h>

#include <filesystem>
#include <ranges>
#include <vector>

#include "guest-agent/containers/contained_file.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;

// The layers of the root, the one in front first.
std::vector<fs::path> layers_of(const containerd::snapshots::Mounts& mounts) {
  std::vector<fs::path> layers;
  for (const auto& mount : mounts) {
    // A bind mount's source is one whole layer, added in mount order.
    if (mount.type() == "bind") {
      layers.emplace_back(mount.source());
      continue;
    }
    for (const auto& option : mount.options()) {
      std::string_view text(option);
      if (text.starts_with("upperdir=")) {
        // The upper directory goes in front, and lowerdir keeps its colon-separated order:
        // "upperdir=/u" and "lowerdir=/a:/b" give /u, /a, /b.
        layers.insert(layers.begin(), fs::path(text.substr(9)));
      } else if (text.starts_with("lowerdir=")) {
        for (auto lower : std::views::split(text.substr(9), ':')) {
          layers.emplace_back(std::string_view(lower.begin(), lower.end()));
        }
      }
    }
  }
  return layers;
}

bool is_opaque(const fs::path& directory) {
  char value = 0;
  // Only a one-byte value 'y' counts as opaque; a missing attribute or any read failure counts as
  // not opaque.
  return ::getxattr(directory.c_str(), "trusted.overlay.opaque", &value, 1) == 1 && value == 'y';
}

}  // namespace

std::string read_layered_file(const containerd::snapshots::Mounts& mounts, std::string_view path,
                              std::size_t max_bytes) {
  const fs::path inside = fs::path(path).relative_path();
  for (const auto& layer : layers_of(mounts)) {
    auto found = read_contained_file(layer, inside, max_bytes);
    // A whiteout, or anything else that is not a plain file, ends the search.
    if (found.kind != ContainedFile::Kind::missing) return std::move(found.text);
    // Walks up from the file's parent to the layer's root, not including it: an opaque directory
    // on the way hides every lower layer's copy, so the file counts as absent.
    for (fs::path directory = (layer / inside).parent_path(); directory != layer;
         directory = directory.parent_path()) {
      if (is_opaque(directory)) return {};
    }
  }
  return {};
}

}  // namespace tarnel::agent
