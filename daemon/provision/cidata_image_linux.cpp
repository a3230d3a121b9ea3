// On Linux the seed image is written in-process with libisofs.
#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include "daemon/provision/seed_iso.hpp"

// The C++ spelling of the header, with libisofs' own copy of the burn_source interface.
#define Libisofs_h_as_cpluspluS
#define LIBISOFS_WITHOUT_LIBBURN
#include <libisofs.h>

#include "common/durable_file.hpp"

namespace tarnel::daemon {
namespace {

struct ImageRelease {
  void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct OptionsRelease {
  void operator()(IsoWriteOpts* options) const { iso_write_opts_free(options); }
};
struct SourceRelease {
  void operator()(burn_source* source) const {
    source->free_data(source);
    std::free(source);
  }
};

common::Result<void> image_failure(int code) {
  return common::fail(std::string("cannot create NoCloud ISO: ") + iso_error_to_msg(code));
}

// libisofs needs one initialisation per process. It is asked not to touch the process's
// locale; names are taken as UTF-8.
bool initialise_library() {
  static const bool initialised =
      iso_init_with_flag(1) >= 0 && iso_set_local_charset(const_cast<char*>("UTF-8"), 0) > 0;
  return initialised;
}

// Small enough to write in place: the seed holds a few text files.
common::Result<void> write_image(const std::filesystem::path& seed_directory,
                                 const std::filesystem::path& output) {
  if (!initialise_library())
    return common::fail("cannot create NoCloud ISO: libisofs failed to initialise");
  IsoImage* raw_image = nullptr;
  if (int code = iso_image_new("cidata", &raw_image); code < 0) return image_failure(code);
  std::unique_ptr<IsoImage, ImageRelease> image(raw_image);
  if (int code = iso_tree_add_dir_rec(image.get(), iso_image_get_root(image.get()),
                                      seed_directory.c_str());
      code < 0) {
    return image_failure(code);
  }
  IsoWriteOpts* raw_options = nullptr;
  if (int code = iso_write_opts_new(&raw_options, 0); code < 0) return image_failure(code);
  std::unique_ptr<IsoWriteOpts, OptionsRelease> options(raw_options);
  iso_write_opts_set_joliet(options.get(), 1);
  // Joliet names exactly as in the seed directory: no ";1" version, no forced dot.
  iso_write_opts_set_omit_version_numbers(options.get(), 2);
  iso_write_opts_set_no_force_dots(options.get(), 2);
  burn_source* raw_source = nullptr;
  if (int code = iso_image_create_burn_source(image.get(), options.get(), &raw_source); code < 0) {
    return image_failure(code);
  }
  std::unique_ptr<burn_source, SourceRelease> source(raw_source);

  common::File file(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(common::Error::last_os_error());
  std::array<unsigned char, 2048> block{};
  for (;;) {
    int read = source->read_xt(source.get(), block.data(), static_cast<int>(block.size()));
    if (read < 0)
      return common::fail("cannot create NoCloud ISO: libisofs failed while writing the image");
    if (read == 0) break;
    auto bytes = std::as_bytes(std::span(block.data(), static_cast<std::size_t>(read)));
    if (common::Result<void> written = common::write_all(file.fd(), bytes); !written)
      return written;
  }
  return common::full_sync(file.fd());
}

}  // namespace

boost::asio::awaitable<common::Result<void>> write_cidata_image(
    std::filesystem::path seed_directory, std::filesystem::path output) {
  co_return write_image(seed_directory, output);
}

}  // namespace tarnel::daemon
