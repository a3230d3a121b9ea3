/*
 * Keeps seed.iso as a rebuildable cache of the seed directory. Discarding the image just removes
 * it. Building writes the image under a unique temporary name and then renames it into place, so
 * seed.iso appears only once it is complete.
 */
#include "daemon/provision/seed_iso.hpp"

#include <sys/stat.h>

#include <system_error>

#include "common/random.hpp"
#include "daemon/provision/remove_if_present.hpp"

namespace tarnel::daemon {

namespace fs = std::filesystem;

common::Result<void> discard_seed_iso(const fs::path& vm_directory) {
  return remove_if_present(vm_directory / "seed.iso");
}

boost::asio::awaitable<common::Result<void>> ensure_seed_iso(fs::path vm_directory) {
  fs::path image = vm_directory / "seed.iso";
  struct stat info {};
  // An existing regular file is taken as current without checking its content; that is why seed
  // changes must discard it first.
  if (::stat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode)) co_return common::Result<void>();
  fs::path temporary = vm_directory / ("seed-" + common::random_uuid() + ".tmp.iso");
  if (common::Result<void> written = co_await write_cidata_image(vm_directory / "seed", temporary);
      !written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    co_return written;
  }
  std::error_code renamed;
  // If the rename fails, the temporary image is removed and the rename error is returned.
  fs::rename(temporary, image, renamed);
  if (renamed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    co_return std::unexpected(common::Error(renamed));
  }
  co_return common::Result<void>();
}

}  // namespace tarnel::daemon
