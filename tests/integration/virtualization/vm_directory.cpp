/*
 * Builds a VM directory for integration tests. make_vm_directory first writes disk.raw, with the
 * blank GPT disk's head at offset zero and its tail at the very end. It then writes the seed files
 * and packs them into seed.iso with genisoimage. Both steps throw std::runtime_error on failure,
 * so a directory may be left half made.
 */
#include "tests/integration/virtualization/vm_directory.hpp"

#include <fstream>
#include <stdexcept>

#include "daemon/store/disk_archive/blank_disk.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;

void write_blank_disk(const fs::path& path, std::uint64_t disk_size) {
  auto disk = disk_archive::blank_gpt_disk(disk_size);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(disk.head.data()),
             static_cast<std::streamsize>(disk.head.size()));
  // Seeking past the head leaves the middle unwritten, so the file reaches disk_size bytes with
  // only the head and tail stored. disk_size must be at least the head plus the tail, or the
  // unsigned subtraction wraps.
  file.seekp(static_cast<std::streamoff>(disk_size - disk.tail.size()));
  file.write(reinterpret_cast<const char*>(disk.tail.data()),
             static_cast<std::streamsize>(disk.tail.size()));
  // One check at the end is enough: a failed open or write sets the stream's state, and later
  // writes then do nothing.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void write_seed(const fs::path& directory) {
  auto files = directory / "seed";
  fs::create_directories(files);
  std::ofstream(files / "meta-data")
      << R"({"instance-id": "i-sandbox-test", "local-hostname": "devbox"})";
  std::ofstream(files / "user-data")
      << "#cloud-config\n"
      << R"({"users": [{"groups": ["wheel"], "hashed_passwd": "*", "lock_passwd": false, "name": "alpine",)"
      << R"( "shell": "/bin/ash", "ssh_authorized_keys": [")" << sandbox_authorized_key
      << R"("]}],)"
      << R"( "write_files": [{"path": "/etc/doas.d/tarnel.conf", "owner": "root:root", "permissions": "0600",)"
      << R"( "content": "permit nopass alpine as root cmd /usr/bin/id args -u\n"}]})"
      << "\n";
  // The volume id cidata and the meta-data and user-data names are what cloud-init's NoCloud
  // source looks for. A failure of run_checked becomes an exception here.
  auto made = run_checked({"genisoimage", "-quiet", "-output", (directory / "seed.iso").string(),
                           "-volid", "cidata", "-joliet", "-rock", files.string()});
  if (!made) throw std::runtime_error(made.error().message());
}

}  // namespace

void make_vm_directory(const fs::path& directory, std::uint64_t disk_size) {
  write_blank_disk(directory / "disk.raw", disk_size);
  write_seed(directory);
}

}  // namespace tarnel::test
