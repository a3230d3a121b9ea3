#include "guest-agent/builds/base_images.hpp"

#include <fstream>

#include "guest-agent/containerd/content.hpp"
#include "guest-agent/images/reference.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::builds {
namespace {

namespace fs = std::filesystem;
namespace content = containerd::content;
using common::fail;
using common::Result;

Result<void> write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  file.close();
  if (!file) return fail("writing " + path.string() + " failed");
  return {};
}

Result<void> copy_blob(const containerd::Client& client, const containerd::Descriptor& blob,
                       const fs::path& blobs) {
  const auto path = blobs / blob.digest.substr(blob.digest.find(':') + 1);
  if (fs::exists(path)) return {};
  std::ofstream file(path, std::ios::binary);
  auto copied = content::read(client, blob.digest, [&file](std::string_view chunk) -> Result<void> {
    if (!file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      return fail("writing an image layer failed");
    }
    return {};
  });
  if (!copied) return copied;
  file.close();
  if (!file) return fail("writing an image layer failed");
  return {};
}

// Where buildah gets the image from the agent's store and gives it its name.
Result<void> copy_to_buildah(const containerd::Client& client, const BuildahStore& store,
                             const images::StoredImage& image, const std::string& id,
                             const std::string& name, const fs::path& scratch) {
  // A relative path: buildah names what it pulls from a layout "localhost/<path>", which the
  // build's own directory name keeps apart from what other builds pull at the same time.
  const std::string layout = "base-" + scratch.filename().string() + "-" + id.substr(0, 12);
  if (auto exported = export_layout(client, image, scratch / layout); !exported) return exported;
  if (auto pulled = store.run({"pull", "--quiet", "oci:" + layout}, scratch); !pulled) {
    return std::unexpected(pulled.error());
  }
  if (auto tagged = store.run({"tag", id, name}); !tagged) return std::unexpected(tagged.error());
  auto untagged = store.run({"rmi", "localhost/" + layout + ":latest"});
  if (!untagged) return std::unexpected(untagged.error());
  std::error_code ignored;
  fs::remove_all(scratch / layout, ignored);
  return {};
}

}  // namespace

Result<void> export_layout(const containerd::Client& client, const images::StoredImage& image,
                           const fs::path& directory) {
  const auto blobs = directory / "blobs" / "sha256";
  std::error_code error;
  fs::create_directories(blobs, error);
  if (error) return fail("creating " + blobs.string() + ": " + error.message());
  const auto& manifest = image.manifest_descriptor;
  for (const auto* blob : {&manifest, &image.manifest.config}) {
    if (auto copied = copy_blob(client, *blob, blobs); !copied) return copied;
  }
  for (const auto& layer : image.manifest.layers) {
    if (auto copied = copy_blob(client, layer, blobs); !copied) return copied;
  }
  const nlohmann::json index{
      {"schemaVersion", 2},
      {"manifests", nlohmann::json::array({{{"mediaType", manifest.media_type},
                                            {"digest", manifest.digest},
                                            {"size", manifest.size}}})}};
  if (auto written = write_text(directory / "index.json", index.dump()); !written) return written;
  return write_text(directory / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

Result<void> provide_bases(const containerd::Client& client, const BuildahStore& store,
                           const std::vector<std::string>& names, const fs::path& scratch) {
  for (const auto& name : names) {
    auto reference = images::parse_reference(name);
    if (!reference) return fail("invalid base image name " + name);
    auto record = images::find_image(client, name);
    if (!record) return std::unexpected(record.error());
    if (!*record) {
      return fail("No such image: " + name +
                  " (builds start from images in the local store: pull or load it first)");
    }
    auto image = images::load_image(client, **record);
    if (!image) return std::unexpected(image.error());
    // buildah names an image by its configuration's digest: tagging by it succeeds exactly
    // when buildah holds this very image already.
    const auto& config_digest = image->manifest.config.digest;
    const std::string id = config_digest.substr(config_digest.find(':') + 1);
    if (store.run({"tag", id, reference->name()})) continue;
    auto copied = copy_to_buildah(client, store, *image, id, reference->name(), scratch);
    if (!copied) return copied;
  }
  return {};
}

}  // namespace tarnel::agent::builds
