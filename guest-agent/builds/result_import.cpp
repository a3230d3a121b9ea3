/*
 * Moves an image built by buildah into containerd. buildah pushes the image into a docker-archive
 * file in the build's scratch directory, named by the first tag. The archive is imported through
 * the agent's archive importer, and the resulting containerd image record is then copied under
 * each remaining tag. Any step's error is returned as it is and stops the steps after it.
 */
#include "guest-agent/builds/result_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "guest-agent/containerd/images.hpp"
#include "guest-agent/images/archive_import.hpp"

namespace tarnel::agent::builds {
namespace {

// Owns a read-only descriptor and closes it on destruction. A negative fd means the open failed,
// with errno left for the caller to report.
class ReadFile {
 public:
  explicit ReadFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

common::Result<ImportedImage> import_result(const containerd::Client& client,
                                            const BuildahStore& store, const std::string& image_id,
                                            const std::vector<std::string>& tags,
                                            const std::filesystem::path& scratch,
                                            std::stop_token stop) {
  // A docker-archive carries one name; the other tags point at the same record below.
  const auto archive = scratch / "image.tar";
  auto destination = "docker-archive:" + archive.string();
  // For example, "docker-archive:<scratch>/image.tar:repo:tag". Without tags the archive carries
  // no name.
  if (!tags.empty()) destination += ":" + tags.front();
  if (auto pushed = store.run({"push", "--quiet", image_id, destination}); !pushed) {
    return std::unexpected(pushed.error());
  }
  const ReadFile file(archive);
  if (file.fd() < 0)
    return std::unexpected(common::Error::last_os_error("opening the built image"));
  auto names = images::import_archive(client, file.fd(), {}, stop);
  if (!names) return std::unexpected(names.error());
  // An import that yields no names counts as a failure.
  if (names->empty()) return common::fail("the built image was not imported");
  auto record = containerd::images::get(client, names->front());
  if (!record) return std::unexpected(record.error());
  if (!*record) return common::fail("the built image was not imported");
  // The id is the record's target digest. The names begin with those the importer recorded, which
  // come from the archive's single tag.
  ImportedImage imported{(*record)->target.digest, *names};
  // Starts at 1 because the first tag came in with the archive. With tags {a, b, c}, copies of a's
  // record are stored as b and c.
  for (std::size_t i = 1; i < tags.size(); ++i) {
    containerd::images::Image tagged = **record;
    tagged.name = tags[i];
    if (auto stored = containerd::images::put(client, tagged); !stored) {
      return std::unexpected(stored.error());
    }
    imported.names.push_back(tags[i]);
  }
  return imported;
}

}  // namespace tarnel::agent::builds
