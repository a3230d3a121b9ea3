/*
 * Keeps one directory per VM under the root and builds, reads, locks and reconfigures them. create
 * validates the request and opens and checks the image, then takes a root-wide create lock. It
 * fills a hidden staging directory with a sparse copy of the disk, the seed, config.json and
 * vm.lock, and renames it into place only when all of that succeeded. load reads config.json and
 * cross-checks it against the directory name. acquire locks vm.lock only after a successful load.
 * configure takes that lock, reloads, merges, rechecks and replaces config.json.
 */
#include "daemon/store/vm_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/durable_file.hpp"
#include "common/private_directories.hpp"
#include "common/random.hpp"
#include "daemon/store/public_key.hpp"
#include "daemon/store/sparse.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::string_view kBootSignatures(
    "\x55\xAA"
    "EFI PART",
    10);

std::unexpected<Error> os_error() { return std::unexpected(Error::last_os_error()); }

Result<void> make_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return os_error();
  return {};
}

// Opens the image and checks that it looks like a raw GPT disk that fits the requested size.
Result<common::File> open_image(const fs::path& path, std::uint64_t disk_gib) {
  // Without O_NONBLOCK a FIFO given as the image would hang the open until a writer came.
  common::File image(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!image) return os_error();
  struct stat info {};
  if (::fstat(image.fd(), &info) != 0) return os_error();
  auto size = static_cast<std::uint64_t>(info.st_size);
  // Sizes are checked before reading. At least 1024 bytes keeps the ten bytes read at offset 510
  // inside the file. check_resources has already capped disk_gib at 16384, so disk_gib * kGiB is
  // at most 2^44 and cannot overflow; for example, disk_gib 1 admits images up to 1073741824
  // bytes.
  if (!S_ISREG(info.st_mode) || size % 512 != 0 || size < 1024 || size > disk_gib * kGiB) {
    return fail("image must be a raw disk (512-byte aligned), no larger than the requested disk");
  }
  std::array<char, 10> signatures{};
  ssize_t count;
  do {
    // pread leaves the file offset untouched, and the read is repeated whenever a signal
    // interrupts it.
    count = ::pread(image.fd(), signatures.data(), signatures.size(), 510);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return os_error();
  // A short read gives fewer than ten bytes, which never equals the ten-byte kBootSignatures, so a
  // truncated read is refused as well.
  if (std::string_view(signatures.data(), static_cast<std::size_t>(count)) != kBootSignatures) {
    return fail(
        "expected a GPT raw Alpine ARM64 UEFI cloud-init disk; ISO, QCOW2 and compressed files "
        "must be converted first");
  }
  return image;
}

// The staging directory of a create; removed with its content unless it was moved into place.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

  // The path is cleared only after a successful rename. This means a failed commit leaves the
  // staging directory for the destructor to remove, and a successful one keeps the destructor away
  // from the moved VM.
  Result<void> commit(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return os_error();
    path_.clear();
    return {};
  }

 private:
  fs::path path_;
};

Result<void> write_disk(int image, const fs::path& path, std::uint64_t disk_gib) {
  common::File disk(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!disk) return os_error();
  // copy reads from the descriptor's current position, so the image is rewound to its start first.
  if (::lseek(image, 0, SEEK_SET) < 0) return os_error();
  auto copied = sparse::copy(sparse::file_reader(image), disk.fd());
  if (!copied) return std::unexpected(copied.error());
  // open_image keeps the image within disk_gib GiB, so this only extends the file. For example, a
  // 2 GiB image with disk_gib 256 ends as a 256 GiB file whose remainder is a hole.
  if (::ftruncate(disk.fd(), static_cast<off_t>(disk_gib * kGiB)) != 0) return os_error();
  return common::full_sync(disk.fd());
}

// The steps run in a fixed order: the disk, then the empty seed directory the writer requires,
// then the seed, config.json, and an empty vm.lock for acquire to lock later.
Result<void> fill_staging(const fs::path& staging, const VmConfig& config,
                          std::string_view public_key, int image, const SeedWriter& write_seed) {
  if (auto disk = write_disk(image, staging / "disk.raw", config.disk_gib); !disk) return disk;
  const fs::path seed = staging / "seed";
  if (auto made = make_private_directory(seed); !made) return made;
  if (auto seeded = write_seed(seed, config, public_key); !seeded) return seeded;
  if (auto saved = common::create_file(staging / "config.json", serialize_vm_config(config));
      !saved) {
    return saved;
  }
  return common::create_file(staging / "vm.lock", std::string_view());
}

}  // namespace

Result<fs::path> VmStore::directory(std::string_view name) const {
  if (auto valid = check_vm_name(name); !valid) return std::unexpected(valid.error());
  // check_vm_name admits only a-z, 0-9 and '-', so the name can hold neither '/' nor "..", and the
  // path stays one level under the root.
  fs::path path = root_ / name;
  struct stat info {};
  // lstat does not follow links, so a symlink fails the directory test below.
  if (::lstat(path.c_str(), &info) != 0) return os_error();
  if (!S_ISDIR(info.st_mode)) return fail("VM path must be a directory, not a symlink");
  return path;
}

Result<VmConfig> VmStore::load(std::string_view name) const {
  auto path = directory(name);
  if (!path) return std::unexpected(path.error());
  auto text = common::read_file(*path / "config.json");
  if (!text) return std::unexpected(text.error());
  auto config = parse_vm_config(*text);
  if (!config) return config;
  // A config is refused if its stored name differs from its directory's name, or if it has another
  // schema version or architecture.
  if (config->schema_version != 1 || config->name != name || config->architecture != "aarch64") {
    return fail("unsupported or inconsistent VM configuration");
  }
  if (auto id = check_uuid(config->id); !id) return std::unexpected(id.error());
  if (auto caps = check_resources(config->cpus, config->memory_mib, config->disk_gib); !caps) {
    return std::unexpected(caps.error());
  }
  return config;
}

Result<FileLock> VmStore::acquire(std::string_view name) const {
  if (auto config = load(name); !config) return std::unexpected(config.error());
  auto path = directory(name);
  if (!path) return std::unexpected(path.error());
  return FileLock::acquire(*path / "vm.lock");
}

Result<VmConfig> VmStore::configure(std::string_view name, std::optional<std::uint32_t> cpus,
                                    std::optional<std::uint64_t> memory_mib) const {
  if (!cpus && !memory_mib)
    return fail("provide --cpus or --memory-mib to configure resource caps");
  // The lock is held until return, and the config is reloaded only after taking it, so values
  // saved by an earlier holder are the ones that get merged.
  auto lock = acquire(name);
  if (!lock) return std::unexpected(lock.error());
  auto config = load(name);
  if (!config) return config;
  if (cpus) config->cpus = *cpus;
  if (memory_mib) config->memory_mib = *memory_mib;
  // The merged caps are checked together with the unchanged disk size, and nothing is written if
  // any of them fails.
  if (auto caps = check_resources(config->cpus, config->memory_mib, config->disk_gib); !caps) {
    return std::unexpected(caps.error());
  }
  auto path = directory(name);
  if (!path) return std::unexpected(path.error());
  if (auto saved = common::replace_file(*path / "config.json", serialize_vm_config(*config));
      !saved) {
    return std::unexpected(saved.error());
  }
  return config;
}

Result<fs::path> VmStore::create(const VmCreateRequest& request) const {
  if (auto valid = check_vm_name(request.name); !valid) return std::unexpected(valid.error());
  if (auto caps = check_resources(request.cpus, request.memory_mib, request.disk_gib); !caps) {
    return std::unexpected(caps.error());
  }
  auto public_key = normalize_public_key(request.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  auto image = open_image(request.image, request.disk_gib);
  if (!image) return std::unexpected(image.error());

  if (auto made = common::create_private_directories(root_); !made)
    return std::unexpected(made.error());
  // The create lock serializes creates under this root, so the existence check below and the final
  // rename never interleave with another create. It is held until return.
  auto create_lock = FileLock::acquire(root_ / ".create.lock");
  if (!create_lock) return std::unexpected(create_lock.error());

  const fs::path target = root_ / request.name;
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0)
    return fail("VM '" + request.name + "' already exists");

  VmConfig config;
  config.id = common::random_uuid();
  config.name = request.name;
  config.cpus = request.cpus;
  config.memory_mib = request.memory_mib;
  config.disk_gib = request.disk_gib;
  config.mac_address = mac_address_for(config.id);

  // The staging name starts with '.', which check_vm_name refuses, so directory() and load() never
  // resolve a half-built VM. The fresh id keeps concurrent stagings apart.
  const fs::path staging_path = root_ / (".creating-" + config.id);
  if (auto made = make_private_directory(staging_path); !made) return std::unexpected(made.error());
  // Staging takes ownership only after mkdir succeeded. Every later early return removes the
  // directory together with whatever was written into it.
  Staging staging(staging_path);
  if (!request.write_seed) return fail("no seed writer was given for the new VM");
  auto filled = fill_staging(staging.path(), config, *public_key, image->fd(), request.write_seed);
  if (!filled) return std::unexpected(filled.error());
  if (auto moved = staging.commit(target); !moved) return std::unexpected(moved.error());
  return target;
}

}  // namespace tarnel::daemon
