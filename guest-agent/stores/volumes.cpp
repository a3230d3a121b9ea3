/*
 * Keeps each volume as its own directory, whose presence alone makes the volume exist; load reads
 * it back as a Volume with its labels and filled flag. create and remove change that presence with
 * a single rename of a whole directory. remove_leftovers deletes the hidden directories an
 * interrupted run left behind.
 */
#include "guest-agent/stores/volumes.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/names.hpp"
#include "common/random.hpp"
#include "guest-agent/stores/directories.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;

constexpr std::string_view labels_file = "labels.json";
constexpr std::string_view data_directory = "_data";
constexpr std::string_view filled_marker = "filled";

Result<std::string> checked_name(std::string_view name) {
  if (!common::is_volume_name(name))
    return fail("invalid volume name \"" + std::string(name) + "\"");
  return std::string(name);
}

Error volume_not_found(std::string_view name) {
  return Error("volume " + std::string(name) + " not found");
}

Result<Labels> read_labels(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Labels{};  // a volume made without labels.json has none
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which then fails the
  // is_object check below.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) return fail("volume labels " + path.string() + " are not a JSON object");
  Labels labels;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return fail("volume labels " + path.string() + " are not strings");
    labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

}  // namespace

Result<Volume> VolumeStore::load(const std::string& name) const {
  const fs::path home = directory_ / name;
  std::error_code error;
  // symlink_status does not follow links, so a symlink in the volumes directory, even one pointing
  // to a directory, reads as not found.
  if (!fs::is_directory(fs::symlink_status(home, error))) {
    return std::unexpected(volume_not_found(name));
  }
  auto labels = read_labels(home / labels_file);
  if (!labels) return std::unexpected(labels.error());
  // filled is whether the marker file exists; a failed existence check reads as not filled.
  return Volume{name, home / data_directory, std::move(*labels),
                fs::exists(home / filled_marker, error)};
}

Result<Volume> VolumeStore::create(std::string_view requested, const Labels& labels) const {
  auto name = checked_name(requested);
  if (!name) return std::unexpected(name.error());
  // An existing volume is returned with its own labels; the labels passed in are not applied.
  if (auto existing = load(*name)) return existing;

  // The volume is assembled under a hidden name and renamed into place, so a crash never
  // leaves a volume without its data directory or labels. Hidden names are never volume names.
  const auto suffix = common::random_hex(8);
  const fs::path staging = directory_ / (".new-" + suffix);
  // The staging directory is made 0700 and keeps that mode after the rename, while _data inside it
  // is 0755.
  if (auto made = make_directories(staging, 0700); !made) return std::unexpected(made.error());
  auto staged = [&]() -> Result<void> {
    if (auto made = make_directories(staging / data_directory, 0755); !made) return made;
    nlohmann::json object(labels);
    return common::create_file(staging / labels_file, object.dump() + "\n");
  }();
  // rename(2) refuses to replace a non-empty directory, so a volume that appeared since load
  // survives and this create fails.
  if (staged && ::rename(staging.c_str(), (directory_ / *name).c_str()) != 0) {
    staged = std::unexpected(Error::last_os_error("creating volume " + *name));
  }
  // On any failure the whole staging tree is deleted, ignoring errors, and the original error is
  // returned.
  if (!staged) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(staged.error());
  }
  return load(*name);
}

Result<void> VolumeStore::note_filled(const std::string& name) const {
  // An empty file: its presence alone is the flag, which load tests with fs::exists.
  return common::create_file(directory_ / name / filled_marker, std::string_view());
}

Result<void> VolumeStore::remove_leftovers() const {
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Matches only the two hidden prefixes that create and remove use; everything else, volumes
    // included, is left alone.
    if (name.starts_with(".new-") || name.starts_with(".removed-")) {
      fs::remove_all(it->path(), error);
      // The sweep goes on after each removal; a failed removal stops it with that path's error.
      if (error) return std::unexpected(Error("removing " + it->path().string(), error));
    }
  }
  if (error) return std::unexpected(Error("listing " + directory_.string(), error));
  return {};
}

Result<Volume> VolumeStore::inspect(std::string_view requested) const {
  auto name = checked_name(requested);
  if (!name) return std::unexpected(name.error());
  return load(*name);
}

Result<std::vector<Volume>> VolumeStore::list() const {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    // Only directories with valid volume names count, so staging directories and stray files are
    // skipped.
    if (common::is_volume_name(name) && it->is_directory(error)) names.push_back(std::move(name));
  }
  if (error) return std::unexpected(Error("listing " + directory_.string(), error));
  std::sort(names.begin(), names.end());
  std::vector<Volume> volumes;
  for (const auto& name : names) {
    auto volume = load(name);
    if (!volume) return std::unexpected(volume.error());
    volumes.push_back(std::move(*volume));
  }
  return volumes;
}

Result<void> VolumeStore::remove(std::string_view requested, bool force) const {
  auto name = checked_name(requested);
  if (!name) return std::unexpected(name.error());
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(directory_ / *name, error))) {
    if (force) return {};
    return std::unexpected(volume_not_found(*name));
  }
  // Renamed out of sight first, so that a crash part-way leaves no half-deleted volume.
  const auto suffix = common::random_hex(8);
  const fs::path doomed = directory_ / (".removed-" + suffix);
  // The rename takes the volume out of list and load at once; only then is its content deleted.
  if (::rename((directory_ / *name).c_str(), doomed.c_str()) != 0) {
    return std::unexpected(Error::last_os_error("removing volume " + *name));
  }
  fs::remove_all(doomed, error);
  // If deletion fails part-way, the .removed- directory stays behind for remove_leftovers, while
  // the volume itself is already gone.
  if (error) return std::unexpected(Error("removing volume " + *name, error));
  return {};
}

}  // namespace tarnel::agent
