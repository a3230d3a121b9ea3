/*
 * Copies images from containerd's store into buildah's store so that builds can start from them.
 * base_documents reads the stored manifest and configuration; when the history does not match the
 * layers, it builds a new history and points the manifest at the rewritten configuration.
 * export_layout writes those documents and the layer blobs as an OCI layout directory.
 * copy_to_buildah has buildah pull that layout, tag the result and drop the temporary name.
 * provide_bases runs the whole chain for each name, but only after a cheap tag attempt shows that
 * buildah does not already hold the image.
 */
#include "guest-agent/builds/base_images.hpp"

#include <fstream>

#include "common/sha256.hpp"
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
  // The stream truncates any existing file at the path.
  std::ofstream file(path, std::ios::binary);
  file << text;
  // Closing before the check means a failed flush of buffered text is also reported as a failure.
  file.close();
  if (!file) return fail("writing " + path.string() + " failed");
  return {};
}

fs::path blob_path(const fs::path& blobs, std::string_view digest) {
  // Drops the algorithm prefix, so "sha256:ab12" becomes blobs/ab12; a digest with no ':' gives
  // npos + 1 == 0 and is used whole.
  return blobs / std::string(digest.substr(digest.find(':') + 1));
}

Result<void> copy_blob(const containerd::Client& client, const containerd::Descriptor& blob,
                       const fs::path& blobs) {
  const auto path = blob_path(blobs, blob.digest);
  // A blob already in the layout, such as a layer listed twice, is not read from containerd again.
  if (fs::exists(path)) return {};
  std::ofstream file(path, std::ios::binary);
  // Streams the layer into the file piece by piece as content::read hands the pieces over, rather
  // than holding a whole layer in memory.
  auto copied = content::read(client, blob.digest, [&file](std::string_view chunk) -> Result<void> {
    if (!file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      return fail("writing an image layer failed");
    }
    return {};
  });
  // On a read failure the stream is left for its destructor to close.
  if (!copied) return copied;
  file.close();
  // Checked after close so that data still buffered at the end counts too.
  if (!file) return fail("writing an image layer failed");
  return {};
}

// Where buildah gets the image from the agent's store and gives it its name.
Result<void> copy_to_buildah(const containerd::Client& client, const BuildahStore& store,
                             const images::StoredImage& image, const BaseDocuments& documents,
                             const std::string& id, const std::string& name,
                             const fs::path& scratch) {
  // A relative path: buildah names what it pulls from a layout "localhost/<path>", which the
  // build's own directory name keeps apart from what other builds pull at the same time.
  const std::string layout = "base-" + scratch.filename().string() + "-" + id.substr(0, 12);
  if (auto exported = export_layout(client, image, documents, scratch / layout); !exported) {
    return exported;
  }
  // Runs in `scratch`, so the relative "oci:<layout>" resolves to the directory just exported.
  if (auto pulled = store.run({"pull", "--quiet", "oci:" + layout}, scratch); !pulled) {
    return std::unexpected(pulled.error());
  }
  // Gives the pulled image, known by its configuration digest `id`, the full name the Dockerfile
  // uses.
  if (auto tagged = store.run({"tag", id, name}); !tagged) return std::unexpected(tagged.error());
  // Removes only the temporary name the pull gave; the image stays under `name`.
  auto untagged = store.run({"rmi", "localhost/" + layout + ":latest"});
  if (!untagged) return std::unexpected(untagged.error());
  std::error_code ignored;
  // Failures to remove are ignored; at worst the layout stays in `scratch`.
  fs::remove_all(scratch / layout, ignored);
  return {};
}

bool history_covers_layers(const nlohmann::json& config, std::size_t layers) {
  const auto history = config.find("history");
  // Without a usable history array, only an image with no layers is covered.
  if (history == config.end() || !history->is_array()) return layers == 0;
  std::size_t non_empty = 0;
  for (const auto& entry : *history) {
    // Entries that are not objects, or that lack a true "empty_layer", each stand for one layer.
    // For example, three entries with one marked empty match two layers.
    if (!entry.is_object() || !entry.value("empty_layer", false)) ++non_empty;
  }
  return non_empty == layers;
}

}  // namespace

Result<BaseDocuments> base_documents(const containerd::Client& client,
                                     const images::StoredImage& image) {
  // The manifest bytes are kept exactly as stored, so its digest stays the one containerd knows
  // when nothing is rewritten.
  auto manifest = content::read_small(client, image.manifest_descriptor.digest);
  if (!manifest) return std::unexpected(manifest.error());
  BaseDocuments documents{std::move(*manifest), image.manifest_descriptor.media_type, ""};
  const auto& config = image.config.document;
  const std::size_t layers = image.config.diff_ids.size();
  if (history_covers_layers(config, layers)) {
    // Reads the original configuration bytes rather than dumping the parsed document, so they
    // still hash to the digest the manifest names.
    auto original = content::read_small(client, image.manifest.config.digest);
    if (!original) return std::unexpected(original.error());
    documents.config = std::move(*original);
    return documents;
  }
  // Any partial history is thrown away and replaced with exactly one entry per layer.
  auto completed = config;
  completed["history"] = nlohmann::json::array();
  // With a time on each entry: buildah reuses no cached step over entries without one.
  const auto created = config.value("created", std::string("1970-01-01T00:00:00Z"));
  for (std::size_t i = 0; i < layers; ++i) {
    completed["history"].push_back(
        {{"created", created}, {"created_by", "layer imported without history"}});
  }
  // The dumped text hashes differently from the original, which is why the manifest must now name
  // the new digest and size.
  documents.config = completed.dump();
  // Parsing without exceptions yields a discarded value on bad input, which fails the object check
  // below.
  auto rewritten = nlohmann::json::parse(documents.manifest, nullptr, false);
  // On a non-const object, operator[] inserts a null "config" when it is missing, so a missing key
  // also fails here.
  if (!rewritten.is_object() || !rewritten["config"].is_object()) {
    return fail("invalid manifest of image " + image.record.name);
  }
  // The same digest form that blob_path and the layout index use, so the manifest points at the
  // configuration blob written by export_layout.
  rewritten["config"]["digest"] = common::Sha256::of(documents.config);
  // The size is in bytes of the dumped text, matching what export_layout writes.
  rewritten["config"]["size"] = documents.config.size();
  documents.manifest = rewritten.dump();
  return documents;
}

Result<void> export_layout(const containerd::Client& client, const images::StoredImage& image,
                           const BaseDocuments& documents, const fs::path& directory) {
  const auto blobs = directory / "blobs" / "sha256";
  std::error_code error;
  fs::create_directories(blobs, error);
  if (error) return fail("creating " + blobs.string() + ": " + error.message());
  // The index must name the manifest by the digest of the exact bytes written below.
  const auto manifest_digest = common::Sha256::of(documents.manifest);
  // Each document is stored under its own digest, so a rewritten configuration lands where the
  // rewritten manifest points.
  for (const auto* document : {&documents.manifest, &documents.config}) {
    auto written = write_text(blob_path(blobs, common::Sha256::of(*document)), *document);
    if (!written) return written;
  }
  // Layers come from containerd's manifest; rewriting touches only the configuration entry, so
  // both manifests list the same layers.
  for (const auto& layer : image.manifest.layers) {
    if (auto copied = copy_blob(client, layer, blobs); !copied) return copied;
  }
  // The index lists the single manifest, with the media type containerd recorded for it.
  const nlohmann::json index{
      {"schemaVersion", 2},
      {"manifests", nlohmann::json::array({{{"mediaType", documents.manifest_media_type},
                                            {"digest", manifest_digest},
                                            {"size", documents.manifest.size()}}})}};
  if (auto written = write_text(directory / "index.json", index.dump()); !written) return written;
  // The "oci-layout" marker file completes the directory as an OCI layout.
  return write_text(directory / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

Result<void> provide_bases(const containerd::Client& client, const BuildahStore& store,
                           const std::vector<std::string>& names, const fs::path& scratch) {
  // Stops at the first failing name; images provided for earlier names stay in buildah's store.
  for (const auto& name : names) {
    // The lookup uses the name as given; the parsed reference supplies the full name for the tag.
    auto reference = images::parse_reference(name);
    if (!reference) return fail("invalid base image name " + name);
    auto record = images::find_image(client, name);
    if (!record) return std::unexpected(record.error());
    // A successful lookup that found nothing means the image is not in the store.
    if (!*record) {
      return fail("No such image: " + name +
                  " (builds start from images in the local store: pull or load it first)");
    }
    auto image = images::load_image(client, **record);
    if (!image) return std::unexpected(image.error());
    auto documents = base_documents(client, *image);
    if (!documents) return std::unexpected(documents.error());
    // buildah names an image by its configuration's digest: tagging by it succeeds exactly
    // when buildah holds this very image already.
    const std::string id = common::sha256_hex(documents->config);
    // Any failure of this tag, not only "no such image", leads to a full copy. A success also
    // moves the name to the image if it pointed elsewhere.
    if (store.run({"tag", id, reference->name()})) continue;
    auto copied =
        copy_to_buildah(client, store, *image, *documents, id, reference->name(), scratch);
    if (!copied) return copied;
  }
  return {};
}

}  // namespace tarnel::agent::builds
