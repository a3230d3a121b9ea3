#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::test {

// One entry of a layer, made up by the test.
struct LayerEntry {
  enum class Kind { File, Directory, Symlink };
  Kind kind = Kind::File;
  std::string path;                // inside the image, without a leading slash
  std::string data;                // file content, when neither of the next two is set
  std::filesystem::path source;    // file content copied from this host file
  std::uint64_t random_bytes = 0;  // or this many pseudo-random (incompressible) bytes
  std::string link_target;         // for symlinks
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;

  static LayerEntry directory(std::string path);
  static LayerEntry file(std::string path, std::string data, unsigned mode = 0644);
  static LayerEntry host_file(std::string path, std::filesystem::path source, unsigned mode = 0755);
  static LayerEntry random_file(std::string path, std::uint64_t bytes);
  static LayerEntry symlink(std::string path, std::string target);
};

struct LayoutImage {
  std::vector<std::vector<LayerEntry>> layers;       // bottom first
  nlohmann::json config = nlohmann::json::object();  // the "config" section (Cmd, Env, Labels, ...)
  std::string tag = "latest";
  bool gzip = true;
};

// Writes an OCI image layout directory (oci-layout, index.json, blobs/sha256/...) holding one
// image for this machine's platform, made only from local files. Layers are written to disk
// as they are made, so large images take no memory. skopeo turns the layout into archives
// ("oci:<dir>:<tag>") or pushes it to a registry.
common::Result<void> write_oci_layout(const std::filesystem::path& dir, const LayoutImage& image);

// A small busybox image: /bin/busybox from the busybox-static package with the applets the
// tests use as links, and `cmd` as its command.
LayoutImage busybox_image(std::vector<std::string> cmd = {"/bin/sh"});

// `image` as a docker-archive named `reference`, as `docker save` writes one, in place of any
// earlier one. The layout it is made from is left beside it, at `<archive>.layout`.
common::Result<void> write_docker_archive(const std::filesystem::path& archive,
                                          const LayoutImage& image, const std::string& reference);

}  // namespace tarnel::test
