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

common::Result<void> ensure_seed_iso(const fs::path& vm_directory) {
  fs::path image = vm_directory / "seed.iso";
  struct stat info {};
  if (::stat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return {};
  fs::path temporary = vm_directory / ("seed-" + common::random_uuid() + ".tmp.iso");
  if (common::Result<void> written = write_cidata_image(vm_directory / "seed", temporary);
      !written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return written;
  }
  std::error_code renamed;
  fs::rename(temporary, image, renamed);
  if (renamed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(common::Error(renamed));
  }
  return {};
}

}  // namespace tarnel::daemon
