/*
 * Manages the build side of buildah's store: a scratch directory for each build, which its Scratch
 * removes, and cleanup of containers and images. Whether other builds are running is judged by how
 * many of the concurrent_builds permits are free. Leftover scratch directories are swept, and
 * containers removed, only when no other build holds a permit; prune collects every permit and
 * refuses to run otherwise.
 */
#include "guest-agent/builds/builder.hpp"

#include "common/random.hpp"

namespace tarnel::agent::builds {
namespace {

namespace fs = std::filesystem;

std::uint64_t bytes_below(const fs::path& directory) {
  // Sums the sizes of regular files, skipping symbolic links. An iteration error stops the walk
  // quietly, so the sum may fall short.
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(directory, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
      total += it->file_size(ignored);
    }
  }
  return total;
}

}  // namespace

Scratch::~Scratch() {
  // An empty path owns no directory, so nothing is removed.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

common::Result<Scratch> Builder::scratch() const {
  const auto root = store_.scratch_root();
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return common::fail("creating " + root.string() + ": " + error.message());
  // Directories no running build owns are those of an agent that stopped mid-build.
  if (permits_.available() + 1 == concurrent_builds) {
    for (const auto& entry : fs::directory_iterator(root, error)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  Scratch scratch(root / common::random_hex(8));
  fs::create_directory(scratch.path(), error);
  // create_directory reports an error only on failure, not merely because the directory already
  // exists.
  if (error) return common::fail("creating " + scratch.path().string() + ": " + error.message());
  return scratch;
}

void Builder::sweep(bool holding_permit) const {
  // With concurrent_builds 2 and a permit held, the sweep runs only when 1 permit is free.
  const std::size_t others_idle = concurrent_builds - (holding_permit ? 1 : 0);
  if (permits_.available() != others_idle) return;
  // Nothing to report to anyone: a sweep that fails now is done by the next one.
  (void)store_.run({"rm", "--all"});
}

common::Result<std::uint64_t> Builder::prune() const {
  std::vector<common::Limiter::Permit> all;
  while (auto permit = permits_.try_acquire()) all.push_back(std::move(*permit));
  if (all.size() != concurrent_builds) {
    return common::fail("a build is running; prune the build cache once it has finished");
  }
  const auto before = bytes_below(store_.directory());
  // Containers are removed first, then images are removed with --force.
  if (auto removed = store_.run({"rm", "--all"}); !removed) return std::unexpected(removed.error());
  if (auto removed = store_.run({"rmi", "--all", "--force"}); !removed) {
    return std::unexpected(removed.error());
  }
  const auto after = bytes_below(store_.directory());
  // Reports the bytes reclaimed, clamped to 0 if the store grew meanwhile.
  return before > after ? before - after : 0;
}

}  // namespace tarnel::agent::builds
