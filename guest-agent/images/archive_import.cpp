/*
 * Imports the images of a tar archive in two passes. read_archive streams every regular entry into
 * containerd's content store through a leased client, hashing each and keeping small documents in
 * memory under a shared byte cap. Then, depending on whether index.json is present,
 * oci_layout_images or docker_archive_images builds FoundImage records from those kept documents
 * and recorded digests. import_archive parses each configuration, unpacks its layers, labels the
 * content so the garbage collector ties it to the image, and finally writes the image records
 * through the owner client rather than the leased one.
 */
#include "guest-agent/images/archive_import.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <optional>

#include "common/sha256.hpp"
#include "guest-agent/containerd/content.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/containerd/leases.hpp"
#include "guest-agent/images/content_labels.hpp"
#include "guest-agent/images/manifest.hpp"
#include "guest-agent/images/media_types.hpp"
#include "guest-agent/images/reference.hpp"
#include "guest-agent/images/unpack.hpp"

namespace tarnel::agent::images {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;
namespace content = containerd::content;

// Documents (manifests, configurations, index.json) are kept in memory up to these sizes.
constexpr la_int64_t kept_file_limit = 4 * 1024 * 1024;
// The cap is shared by all entries: once reached, later documents are still stored but not kept,
// and small_file reports them as too large.
constexpr std::size_t kept_total_limit = 64 * 1024 * 1024;
// Used both as libarchive's block size for reading the descriptor and as the chunk size of each
// data read.
constexpr std::size_t read_bytes = 1024 * 1024;

// digest is the sha256 of the bytes actually read; gzip comes from the entry's first two bytes,
// the gzip magic number.
struct ArchiveFile {
  std::string digest;
  std::int64_t size = 0;
  bool gzip = false;
  std::optional<std::string> data;  // for small files
};

// The files of the archive by path ("./" prefixes dropped).
using Files = std::map<std::string, ArchiveFile>;

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

std::string clean_path(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

// "blobs/sha256/<hex>" names its own digest.
std::optional<std::string> named_digest(const std::string& path) {
  if (!path.starts_with("blobs/sha256/")) return std::nullopt;
  // 13 is the length of "blobs/sha256/"; is_digest rejects any remainder that is not a valid
  // digest, and such paths are then stored without a digest check.
  const auto digest = "sha256:" + path.substr(13);
  return is_digest(digest) ? std::optional(digest) : std::nullopt;
}

// Streams one entry's data to the content store while hashing it, deciding up front from the
// declared size whether to keep a copy; kept_total grows by that size even when the entry later
// fails, which ends the whole import anyway.
Result<ArchiveFile> store_entry(const containerd::Client& client, archive* reader,
                                const std::string& path, la_int64_t size, std::size_t& kept_total) {
  const auto expected = named_digest(path);
  ArchiveFile file;
  file.size = size;
  // For example, a 3 MiB configuration with 62 MiB already kept is not kept, since 65 MiB exceeds
  // the total cap; a 5 MiB file never is.
  const bool keep =
      size <= kept_file_limit && kept_total + static_cast<std::size_t>(size) <= kept_total_limit;
  if (keep) file.data.emplace(), kept_total += static_cast<std::size_t>(size);
  auto writer =
      content::Writer::open(client, content::ingest_ref("import"), size, expected.value_or(""));
  if (!writer) return std::unexpected(writer.error());
  std::optional<ContentBuffer> buffer;
  // With no writer, the bytes are only read and hashed; with a writer that reports complete,
  // nothing is buffered and only the commit below runs.
  if (*writer && !(*writer)->complete()) buffer.emplace(**writer);

  common::Sha256 hash;
  std::string chunk(read_bytes, '\0');
  std::int64_t total = 0;
  for (;;) {
    const auto n = archive_read_data(reader, chunk.data(), chunk.size());
    if (n < 0) return fail("reading image archive: " + std::string(archive_error_string(reader)));
    if (n == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    if (total == 0) file.gzip = piece.size() >= 2 && piece[0] == '\x1f' && piece[1] == '\x8b';
    total += n;
    hash.update(piece);
    if (file.data) file.data->append(piece);
    if (buffer) {
      if (auto added = buffer->add(piece); !added) return std::unexpected(added.error());
    }
  }
  // A sparse entry reads as less than its size: its holes are not in the archive.
  if (total != size) {
    return fail("invalid image archive: entry " + path + " holds " + std::to_string(total) +
                " of its " + std::to_string(size) + " bytes");
  }
  file.digest = hash.digest();
  // Only entries under blobs/sha256/ have an expected digest; others take whatever their bytes
  // hash to.
  if (expected && file.digest != *expected) {
    return fail("image archive entry " + path + " does not match its digest");
  }
  if (*writer) {
    // The flush must come before the commit so that the final partial chunk, under 1 MiB, reaches
    // the writer before it is sealed with the total size and digest.
    if (buffer) {
      if (auto flushed = buffer->flush(); !flushed) return std::unexpected(flushed.error());
    }
    auto committed = (*writer)->commit(total, file.digest);
    if (!committed) return std::unexpected(committed.error());
  }
  return file;
}

// filter_all lets compressed archives through, but only tar formats are accepted; everything but
// regular files, such as directories and links, is skipped.
Result<Files> read_archive(const containerd::Client& client, int fd, const std::stop_token& stop) {
  ArchiveReader reader;
  archive_read_support_filter_all(reader.handle);
  archive_read_support_format_tar(reader.handle);
  archive_read_support_format_gnutar(reader.handle);
  if (archive_read_open_fd(reader.handle, fd, read_bytes) != ARCHIVE_OK) {
    return fail("reading image archive: " + std::string(archive_error_string(reader.handle)));
  }
  Files files;
  std::size_t kept_total = 0;
  for (;;) {
    // Checked at every entry and once more at the end: an archive cut short at an entry's end
    // may still read as a whole one.
    if (stop.stop_requested()) return fail("image load cancelled");
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) {
      if (stop.stop_requested()) return fail("image load cancelled");
      break;
    }
    // Warnings are tolerated; only failed or fatal statuses end the read.
    if (status < ARCHIVE_WARN) {
      return fail("reading image archive: " + std::string(archive_error_string(reader.handle)));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    auto path = clean_path(archive_entry_pathname(entry));
    auto file = store_entry(client, reader.handle, path, archive_entry_size(entry), kept_total);
    if (!file) return std::unexpected(file.error());
    // A path that occurs twice keeps only its later entry here, though both were written to the
    // store.
    files[path] = std::move(*file);
  }
  return files;
}

// Tells a missing file apart from one that was stored but not kept in memory.
Result<std::string> small_file(const Files& files, const std::string& path) {
  const auto found = files.find(clean_path(path));
  if (found == files.end()) return fail("image archive lacks " + path);
  if (!found->second.data) return fail("image archive entry " + path + " is too large");
  return *found->second.data;
}

Result<std::string> blob_document(const Files& files, const std::string& digest) {
  // substr(7) drops the "sha256:" prefix to form the blob's path in the layout.
  return small_file(files, "blobs/sha256/" + digest.substr(7));
}

// One image of the archive, ready to be labelled, unpacked and named.
struct FoundImage {
  std::vector<std::string> names;
  Descriptor target;
  Manifest manifest;
  std::string config_body;
  std::optional<std::string> manifest_body;     // only when we made the manifest up
  std::optional<Descriptor> platform_manifest;  // when the target is an index
};

// Each manifest.json entry names a configuration and layer files by path; a Docker manifest is
// assembled from the stored files' digests, sizes and gzip flags, and its serialised text becomes
// the image target. Tags that are not strings are skipped, but a string that fails to parse as a
// reference fails the whole import.
Result<std::vector<FoundImage>> docker_archive_images(const Files& files) {
  auto listing = small_file(files, "manifest.json");
  if (!listing) return std::unexpected(listing.error());
  auto entries = json::parse(*listing, nullptr, false);
  if (!entries.is_array()) return fail("invalid manifest.json in image archive");
  std::vector<FoundImage> images;
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.value("Config", json()).is_string() ||
        !entry.value("Layers", json()).is_array()) {
      return fail("invalid manifest.json in image archive");
    }
    FoundImage image;
    const auto config_path = clean_path(entry["Config"].get<std::string>());
    auto config_body = small_file(files, config_path);
    if (!config_body) return std::unexpected(config_body.error());
    image.config_body = std::move(*config_body);
    const auto& config_file = files.at(config_path);
    image.manifest.config =
        Descriptor{media_types::docker_config, config_file.digest, config_file.size, {}};
    for (const auto& layer_path : entry["Layers"]) {
      if (!layer_path.is_string()) return fail("invalid manifest.json in image archive");
      const auto found = files.find(clean_path(layer_path.get<std::string>()));
      if (found == files.end())
        return fail("image archive lacks layer " + layer_path.get<std::string>());
      image.manifest.layers.push_back(Descriptor{
          found->second.gzip ? media_types::docker_layer_gzip : media_types::docker_layer,
          found->second.digest,
          found->second.size,
          {}});
    }
    // The target digest is the hash of exactly this text, so label_content must store these same
    // bytes.
    image.manifest_body = docker_manifest_json(image.manifest);
    image.target = Descriptor{media_types::docker_manifest,
                              common::Sha256::of(*image.manifest_body),
                              static_cast<std::int64_t>(image.manifest_body->size()),
                              {}};
    if (entry.contains("RepoTags") && entry["RepoTags"].is_array()) {
      for (const auto& tag : entry["RepoTags"]) {
        if (!tag.is_string()) continue;
        auto reference = parse_reference(tag.get<std::string>());
        if (!reference) return std::unexpected(reference.error());
        image.names.push_back(reference->name());
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

// Prefers a full name from io.containerd.image.name; a ref.name with no '/', ':' or '@' is a tag
// alone, so "v1" with base "app" becomes "app:v1", and without a base the image stays unnamed. An
// empty result means no name, not an error.
Result<std::string> oci_name(const Descriptor& descriptor, const std::string& base_name) {
  const auto& annotations = descriptor.annotations;
  std::string name;
  if (auto full = annotations.find("io.containerd.image.name"); full != annotations.end()) {
    name = full->second;
  } else if (auto ref = annotations.find("org.opencontainers.image.ref.name");
             ref != annotations.end()) {
    const bool tag_only = ref->second.find_first_of("/:@") == std::string::npos;
    if (tag_only && base_name.empty()) return std::string();
    name = tag_only ? base_name + ":" + ref->second : ref->second;
  } else {
    return std::string();
  }
  auto reference = parse_reference(name);
  if (!reference) return std::unexpected(reference.error());
  return reference->name();
}

Result<std::vector<FoundImage>> oci_layout_images(const Files& files,
                                                  const std::string& base_name) {
  auto index_body = small_file(files, "index.json");
  if (!index_body) return std::unexpected(index_body.error());
  auto index = json::parse(*index_body, nullptr, false);
  if (!index.is_object() || !index["manifests"].is_array())
    return fail("invalid index.json in image archive");
  std::vector<FoundImage> images;
  for (const auto& entry : index["manifests"]) {
    // Wrapping the index entry as the config of an otherwise empty manifest reuses parse_manifest
    // to validate and decode a single descriptor.
    auto listed = parse_manifest(
        json{{"schemaVersion", 2}, {"config", entry}, {"layers", json::array()}}.dump());
    if (!listed) return fail("invalid index.json in image archive");
    FoundImage image;
    image.target = listed->config;
    auto name = oci_name(image.target, base_name);
    if (!name) return std::unexpected(name.error());
    if (!name->empty()) image.names.push_back(*name);
    auto body = blob_document(files, image.target.digest);
    if (!body) return std::unexpected(body.error());
    auto manifest_descriptor = image.target;
    // For a multi-platform index, the manifest for this platform is chosen and read instead, while
    // the image still targets the index.
    if (media_types::is_index(image.target.media_type)) {
      auto chosen = select_platform(*body, own_platform());
      if (!chosen) return std::unexpected(chosen.error());
      manifest_descriptor = *chosen;
      body = blob_document(files, chosen->digest);
      if (!body) return std::unexpected(body.error());
    }
    auto manifest = parse_manifest(*body);
    if (!manifest) return std::unexpected(manifest.error());
    image.manifest = std::move(*manifest);
    auto config_body = blob_document(files, image.manifest.config.digest);
    if (!config_body) return std::unexpected(config_body.error());
    image.config_body = std::move(*config_body);
    // Layers are checked only for presence: large blobs are not kept in memory, and those under
    // blobs/sha256/ were already checked against their digest when stored.
    for (const auto& layer : image.manifest.layers) {
      if (!files.contains("blobs/sha256/" + layer.digest.substr(7))) {
        return fail("image archive lacks layer " + layer.digest);
      }
    }
    // platform_manifest is set only when an index was resolved to a different manifest.
    if (manifest_descriptor.digest != image.target.digest)
      image.platform_manifest = manifest_descriptor;
    images.push_back(std::move(image));
  }
  return images;
}

// Ties configuration, layers and snapshot to the image's top document for the garbage collector.
Result<void> label_content(const containerd::Client& client, const FoundImage& image,
                           const ImageConfig& config) {
  // The configuration is labelled with the chain ID of its top snapshot before any manifest label
  // refers to it.
  if (auto labelled = content::update_labels(client, image.manifest.config.digest,
                                             config_labels(config.diff_ids));
      !labelled) {
    return labelled;
  }
  // A generated manifest is written now, with its labels, since the archive never held it.
  if (image.manifest_body) {
    return content::write_blob(client, *image.manifest_body, image.target.digest,
                               manifest_labels(image.manifest));
  }
  const auto manifest_digest =
      image.platform_manifest ? image.platform_manifest->digest : image.target.digest;
  if (auto labelled =
          content::update_labels(client, manifest_digest, manifest_labels(image.manifest));
      !labelled) {
    return labelled;
  }
  // Only an index needs a further label naming the manifest chosen for this platform.
  if (!image.platform_manifest) return {};
  return content::update_labels(client, image.target.digest, index_labels(manifest_digest));
}

}  // namespace

Result<std::vector<std::string>> import_archive(const containerd::Client& owner, int fd,
                                                const std::string& base_name,
                                                std::stop_token stop) {
  auto lease = containerd::leases::Lease::create(owner);
  if (!lease) return std::unexpected(lease.error());
  const auto& client = lease->client();
  auto files = read_archive(client, fd, stop);
  if (!files) return std::unexpected(files.error());
  auto images = files->contains("index.json") ? oci_layout_images(*files, base_name)
                                              : docker_archive_images(*files);
  if (!images) return std::unexpected(images.error());

  std::vector<std::string> names;
  for (auto& image : *images) {
    auto config = parse_config(image.config_body);
    if (!config) return std::unexpected(config.error());
    auto unpacked = unpack_layers(client, image.manifest.layers, config->diff_ids,
                                  [](std::size_t) -> Result<void> { return {}; });
    if (!unpacked) return std::unexpected(unpacked.error());
    if (auto labelled = label_content(client, image, *config); !labelled) {
      return std::unexpected(labelled.error());
    }
    // Images without a name are recorded under their digest, so that they can be found and removed.
    if (image.names.empty()) image.names.push_back(image.target.digest);
    for (const auto& name : image.names) {
      containerd::images::Image record;
      record.name = name;
      record.target = image.target;
      // Records go through owner, not the leased client, and only after this image's content is
      // unpacked and labelled; a failure on a later image leaves earlier images recorded.
      auto stored = containerd::images::put(owner, record);
      if (!stored) return std::unexpected(stored.error());
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace tarnel::agent::images
