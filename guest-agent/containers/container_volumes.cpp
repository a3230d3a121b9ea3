/*
 * Gives a new container its volumes and seeds fresh ones from the image. make_volumes turns image
 * VOLUME paths that no mount covers into anonymous volumes, creates every volume in the store, and
 * returns those never filled and still empty. fill_volumes then mounts the container's snapshot
 * read-only and copies the image's content into each of those. It therefore needs the snapshot to
 * exist and must follow make_volumes. remove_anonymous_volumes drops a container's anonymous
 * volumes once no other container uses them.
 */
#include <github.com/containerd/containerd/api/types/mount.pb.h>
#include <sys/mount.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "common/log.hpp"
#include "common/random.hpp"
#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/containers/clean_path.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/runtime_parts.hpp"
#include "guest-agent/containers/volume_fill.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;
using nlohmann::json;

// How Docker marks the volumes it makes for one container.
const Labels anonymous_labels{{"com.docker.volume.anonymous", ""}};

// The container's root file system mounted read-only for a while, to copy from.
class MountedRoot {
 public:
  static Result<std::unique_ptr<MountedRoot>> mount(const containerd::snapshots::Mounts& mounts,
                                                    const fs::path& at) {
    // Only a single snapshot mount is handled. "rbind" and "bind" become flags, and "ro"/"rw" are
    // dropped because MS_RDONLY is always set. Every other option joins the comma-separated data
    // string. For example, {"rbind", "ro"} gives MS_RDONLY|MS_BIND|MS_REC with null data.
    if (mounts.size() != 1) return fail("unexpected snapshot mounts for the container root");
    const auto& m = mounts.Get(0);
    unsigned long flags = MS_RDONLY;
    std::string data;
    for (const auto& option : m.options()) {
      if (option == "rbind") {
        flags |= MS_BIND | MS_REC;
      } else if (option == "bind") {
        flags |= MS_BIND;
      } else if (option != "ro" && option != "rw") {
        data += (data.empty() ? "" : ",") + option;
      }
    }
    // The mount point is created with mode 0700 before anything is mounted on it.
    if (auto made = make_directories(at, 0700); !made) return std::unexpected(made.error());
    if (::mount(m.source().c_str(), at.c_str(), m.type().c_str(), flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
      return std::unexpected(common::Error::last_os_error("mounting the container root"));
    }
    return std::unique_ptr<MountedRoot>(new MountedRoot(at));
  }
  ~MountedRoot() {
    ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(at_, ignored);
  }
  const fs::path& path() const { return at_; }

 private:
  explicit MountedRoot(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

bool is_empty_directory(const fs::path& path) {
  std::error_code error;
  // Returns false for a missing path or a non-directory, and swallows error codes.
  return fs::is_directory(path, error) && fs::is_empty(path, error);
}

// The image's VOLUME directories, as the container will see them, that none of its mounts is on.
Result<std::vector<std::string>> uncovered_image_volumes(const json& image_config,
                                                         const CreateOptions& options) {
  // The targets of named volumes and binds count as covered. The same set also removes duplicate
  // image volumes that normalize to one path.
  std::set<std::string> covered;
  for (const auto& volume : options.volumes) covered.insert(volume.target);
  for (const auto& bind : options.binds.value_or(std::vector<BindMount>{})) {
    covered.insert(bind.target);
  }
  std::vector<std::string> targets;
  const json volumes = image_config.value("Volumes", json::object());
  if (!volumes.is_object()) return targets;
  for (const auto& [declared, ignored] : volumes.items()) {
    // For example, "/data/" normalizes and loses its trailing slash to give "/data", and "/a/../b"
    // gives "/b". A relative path or "/" fails the whole creation.
    std::string target = fs::path(declared).lexically_normal().string();
    if (target.size() > 1 && target.ends_with('/')) target.pop_back();
    if (!is_clean_absolute_path(target) || target == "/") {
      return fail("invalid image volume " + json(declared).dump());
    }
    if (covered.insert(target).second) targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace

Result<std::vector<VolumeMount>> ContainerRuntime::make_volumes(ContainerRecord& record,
                                                                const json& image_config,
                                                                std::vector<SpecMount>& mounts) {
  auto image_volumes = uncovered_image_volumes(image_config, record.options);
  if (!image_volumes) return std::unexpected(image_volumes.error());
  for (auto& target : *image_volumes) {
    // Image volumes are appended with an empty source, so the loop below treats them as anonymous.
    record.options.volumes.push_back(VolumeMount{"", std::move(target), false});
  }
  std::vector<VolumeMount> fresh;
  for (auto& volume : record.options.volumes) {
    const bool anonymous = volume.source.empty();
    // The record is edited in place, so each generated name is kept in options and
    // anonymous_volumes as soon as the volume is created, even if a later volume fails.
    if (anonymous) volume.source = common::random_hex(32);
    auto made = volumes_.create(volume.source, anonymous ? anonymous_labels : Labels{});
    if (!made) return std::unexpected(made.error());
    if (anonymous) record.anonymous_volumes.push_back(volume.source);
    // A volume is returned as fresh only when the store says it was never filled and its directory
    // is empty, so an existing volume with data is not seeded again. Every volume is mounted
    // either way.
    if (!made->filled && is_empty_directory(made->mountpoint)) fresh.push_back(volume);
    mounts.push_back({made->mountpoint.string(), volume.target, volume.read_only});
  }
  return fresh;
}

Result<void> ContainerRuntime::fill_volumes(const ContainerRecord& record,
                                            const std::vector<VolumeMount>& fresh) {
  // With nothing fresh, the snapshot is never mounted.
  if (fresh.empty()) return {};
  auto mounts = containerd::snapshots::mounts(client_, snapshotter_name, record.id);
  if (!mounts) return std::unexpected(mounts.error());
  auto root = MountedRoot::mount(*mounts, records_.directory_of(record.id) / "rootfs");
  if (!root) return std::unexpected(root.error());
  std::set<std::string> filled;
  for (const auto& volume : fresh) {
    // One volume mounted at two places takes the content of the first.
    if (filled.contains(volume.source)) continue;
    auto found = volumes_.inspect(volume.source);
    if (!found) return std::unexpected(found.error());
    auto fill = fill_volume((*root)->path(), volume.target, found->mountpoint);
    if (!fill) return std::unexpected(fill.error());
    // A target missing from the image leaves the volume unmarked, so a later container may still
    // fill it.
    if (*fill == VolumeFill::nothing_there) continue;
    // Once noted as filled, the store reports the volume filled, and make_volumes will not return
    // it as fresh again.
    if (auto noted = volumes_.note_filled(volume.source); !noted) return noted;
    filled.insert(volume.source);
  }
  return {};
}

// The container is gone by now: a volume made for it stays only while another container uses it.
void ContainerRuntime::remove_anonymous_volumes(const ContainerRecord& record) {
  for (const auto& name : record.anonymous_volumes) {
    // A non-empty volume_user means another container still uses the volume. A failed removal is
    // only logged, and the loop goes on.
    if (volume_user(name)) continue;
    if (auto removed = volumes_.remove(name, true); !removed) {
      common::log::warn(
          runtime_log_target, "removing a container's anonymous volume failed",
          {{"id", record.id}, {"volume", name}, {"error", removed.error().message()}});
    }
  }
}

}  // namespace tarnel::agent
