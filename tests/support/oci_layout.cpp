/*
 * Builds OCI image layouts on disk from LayerEntry lists for tests. Each layer is written as a pax
 * tar by write_tar and write_entry, and its uncompressed digest is kept as a diff_id. The tar is
 * then optionally gzipped and moved by add_blob into blobs/sha256 under its own digest. The config
 * and manifest JSON take the same path through add_document, and index.json names the manifest
 * under the image tag. busybox_image supplies a ready-made image, and write_docker_archive hands a
 * fresh layout to skopeo to produce a docker-archive.
 */
#include "tests/support/oci_layout.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/utsname.h>

#include <fstream>
#include <random>

#include "common/sha256.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;
using nlohmann::json;

// Hashes in 1 MiB reads. The last read may be short, so gcount, not the buffer size, decides how
// many bytes enter the hash.
Result<std::string> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  common::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hash.digest();
}

// Moves a finished file into blobs/sha256 under its digest and returns its descriptor.
Result<json> add_blob(const fs::path& dir, const fs::path& file, const std::string& media_type) {
  auto digest = file_digest(file);
  if (!digest) return std::unexpected(digest.error());
  const auto size = fs::file_size(file);
  // The blob's file name is the digest without its first seven characters, the length of the
  // "sha256:" prefix an OCI digest carries. The size is read before the move.
  fs::rename(file, dir / "blobs" / "sha256" / digest->substr(7));
  return json{{"mediaType", media_type}, {"digest", *digest}, {"size", size}};
}

Result<json> add_document(const fs::path& dir, const json& document,
                          const std::string& media_type) {
  // Every document goes through the same scratch file, which add_blob renames away, so calls must
  // not overlap.
  const auto file = dir / "document.tmp";
  std::ofstream(file, std::ios::binary) << document.dump();
  return add_blob(dir, file, media_type);
}

Result<void> write_entry(archive* tar, const LayerEntry& entry) {
  archive_entry* header = archive_entry_new();
  archive_entry_set_pathname(header, entry.path.c_str());
  archive_entry_set_perm(header, entry.mode);
  archive_entry_set_uid(header, entry.uid);
  archive_entry_set_gid(header, entry.gid);
  // A fixed mtime keeps the tar bytes, and so every digest, the same for the same entries.
  archive_entry_set_mtime(header, 1700000000, 0);
  std::string data = entry.data;
  // When source is set, the host file's content replaces data.
  if (!entry.source.empty()) {
    std::ifstream in(entry.source, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  switch (entry.kind) {
    case LayerEntry::Kind::Directory:
      archive_entry_set_filetype(header, AE_IFDIR);
      break;
    case LayerEntry::Kind::Symlink:
      archive_entry_set_filetype(header, AE_IFLNK);
      archive_entry_set_symlink(header, entry.link_target.c_str());
      break;
    case LayerEntry::Kind::File:
      archive_entry_set_filetype(header, AE_IFREG);
      // A non-zero random_bytes sets the size in place of data's length.
      archive_entry_set_size(
          header, static_cast<la_int64_t>(entry.random_bytes ? entry.random_bytes : data.size()));
      break;
  }
  const bool ok = archive_write_header(tar, header) == ARCHIVE_OK;
  archive_entry_free(header);
  if (!ok) return fail(std::string("tar header: ") + archive_error_string(tar));
  // Directories and symlinks carry no data after the header.
  if (entry.kind != LayerEntry::Kind::File) return {};
  if (entry.random_bytes == 0) {
    archive_write_data(tar, data.data(), data.size());
    return {};
  }
  // Seeding from the path's hash gives the same bytes for the same path within one build, and the
  // output does not compress, so gzip cannot shrink it.
  std::mt19937_64 generator(std::hash<std::string>()(entry.path));
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = entry.random_bytes; left > 0;) {
    for (auto& word : block) word = generator();
    // Each pass writes at most one 1 MiB block; for example, 2.5 MiB goes out as 1 MiB, 1 MiB,
    // then half a block.
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    archive_write_data(tar, block.data(), n);
    left -= n;
  }
  return {};
}

Result<void> write_tar(const fs::path& file, const std::vector<LayerEntry>& entries) {
  archive* tar = archive_write_new();
  archive_write_set_format_pax_restricted(tar);
  if (archive_write_open_filename(tar, file.c_str()) != ARCHIVE_OK) {
    archive_write_free(tar);
    return fail("cannot write " + file.string());
  }
  Result<void> outcome;
  for (const auto& entry : entries) {
    // Stops at the first failing entry, but the archive is still closed and freed below.
    if (outcome = write_entry(tar, entry); !outcome) break;
  }
  archive_write_close(tar);
  archive_write_free(tar);
  return outcome;
}

std::string architecture() {
  utsname name{};
  ::uname(&name);
  const std::string machine = name.machine;
  // Maps the kernel's two common machine names to OCI architecture names; any other name passes
  // through unchanged.
  return machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
}

}  // namespace

LayerEntry LayerEntry::directory(std::string path) {
  LayerEntry entry;
  entry.kind = Kind::Directory;
  entry.path = std::move(path);
  entry.mode = 0755;
  return entry;
}

LayerEntry LayerEntry::file(std::string path, std::string data, unsigned mode) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.data = std::move(data);
  entry.mode = mode;
  return entry;
}

LayerEntry LayerEntry::host_file(std::string path, std::filesystem::path source, unsigned mode) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.source = std::move(source);
  entry.mode = mode;
  return entry;
}

// Mode stays at the default 0644, and the size comes from bytes, not from data.
LayerEntry LayerEntry::random_file(std::string path, std::uint64_t bytes) {
  LayerEntry entry;
  entry.path = std::move(path);
  entry.random_bytes = bytes;
  return entry;
}

LayerEntry LayerEntry::symlink(std::string path, std::string target) {
  LayerEntry entry;
  entry.kind = Kind::Symlink;
  entry.path = std::move(path);
  entry.link_target = std::move(target);
  entry.mode = 0777;
  return entry;
}

Result<void> write_oci_layout(const fs::path& dir, const LayoutImage& image) {
  fs::create_directories(dir / "blobs" / "sha256");
  json layers = json::array();
  json diff_ids = json::array();
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    const auto tar = dir / ("layer-" + std::to_string(i) + ".tar");
    if (auto written = write_tar(tar, image.layers[i]); !written) return written;
    // The diff_id is the digest of the uncompressed tar, taken before gzip replaces it.
    auto diff_id = file_digest(tar);
    if (!diff_id) return std::unexpected(diff_id.error());
    diff_ids.push_back(*diff_id);
    std::string media_type = "application/vnd.oci.image.layer.v1.tar";
    auto blob = tar;
    if (image.gzip) {
      // -n leaves the name and time out of the gzip header, so the compressed digest depends only
      // on content. gzip replaces layer-N.tar with layer-N.tar.gz, hence the suffix below.
      if (auto zipped = run_checked({"gzip", "-1", "-n", tar.string()}, std::chrono::minutes(10));
          !zipped) {
        return std::unexpected(zipped.error());
      }
      blob += ".gz";
      media_type += "+gzip";
    }
    auto descriptor = add_blob(dir, blob, media_type);
    if (!descriptor) return std::unexpected(descriptor.error());
    layers.push_back(*descriptor);
  }
  // A fixed created time keeps the config digest stable for the same inputs.
  const json config{{"architecture", architecture()},
                    {"os", "linux"},
                    {"created", "2024-01-02T03:04:05Z"},
                    {"config", image.config},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  auto config_descriptor = add_document(dir, config, "application/vnd.oci.image.config.v1+json");
  if (!config_descriptor) return std::unexpected(config_descriptor.error());
  const json manifest{{"schemaVersion", 2},
                      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                      {"config", *config_descriptor},
                      {"layers", layers}};
  auto manifest_descriptor =
      add_document(dir, manifest, "application/vnd.oci.image.manifest.v1+json");
  if (!manifest_descriptor) return std::unexpected(manifest_descriptor.error());
  (*manifest_descriptor)["annotations"] = {{"org.opencontainers.image.ref.name", image.tag}};
  std::ofstream(dir / "index.json")
      << json{{"schemaVersion", 2}, {"manifests", {*manifest_descriptor}}}.dump();
  std::ofstream(dir / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  return {};
}

LayoutImage busybox_image(std::vector<std::string> cmd) {
  // Bottom layer: busybox from the host with relative links beside it, so each applet resolves to
  // bin/busybox inside the image.
  std::vector<LayerEntry> entries{LayerEntry::directory("bin"),
                                  LayerEntry::host_file("bin/busybox", "/bin/busybox")};
  for (const char* applet : {"sh", "echo", "cat", "ls", "true", "sleep"}) {
    entries.push_back(LayerEntry::symlink(std::string("bin/") + applet, "busybox"));
  }
  LayoutImage image;
  image.layers.push_back(std::move(entries));
  // A second layer adds a small text file, so the image has two layers.
  image.layers.push_back(
      {LayerEntry::directory("etc"), LayerEntry::file("etc/motd", "made by the tests\n")});
  image.config = {{"Cmd", cmd},
                  {"Env", {"PATH=/bin"}},
                  {"WorkingDir", "/"},
                  {"Labels", {{"org.tarnel.test", "busybox"}}}};
  return image;
}

common::Result<void> write_docker_archive(const fs::path& archive, const LayoutImage& image,
                                          const std::string& reference) {
  const auto layout = fs::path(archive.string() + ".layout");
  // skopeo adds to an existing archive only by refusing.
  fs::remove(archive);
  // A layout left by an earlier call is cleared as well, because write_oci_layout only adds to its
  // directory.
  fs::remove_all(layout);
  if (auto written = write_oci_layout(layout, image); !written) return written;
  // The layout's image is read under the tag "latest" and written into the archive under
  // reference.
  auto copied = run_checked({"skopeo", "--insecure-policy", "copy", "--quiet",
                             "oci:" + layout.string() + ":latest",
                             "docker-archive:" + archive.string() + ":" + reference});
  if (!copied) return std::unexpected(copied.error());
  return {};
}

}  // namespace tarnel::test
