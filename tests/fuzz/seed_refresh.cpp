// Any meta-data and user-data in a VM's seed (split at the first NUL byte): the refresh
// rewrites them or refuses with a message, and a second refresh finds nothing left to do.
#include <cstdint>
#include <string_view>

#include "common/durable_file.hpp"
#include "daemon/provision/seed.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/scratch_directory.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnel::fuzz::ScratchDirectory vm;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  vm.write("seed/meta-data", input.substr(0, split));
  vm.write("seed/user-data", "#cloud-config\n" + std::string(input.substr(split + (split < size))));
  constexpr std::string_view vm_id = "6f1c2a9e-4b21-4c3d-8e5f-0a1b2c3d4e5f";
  constexpr std::string_view key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFuzzKey tarnel";
  auto refreshed = tarnel::daemon::seed::refresh(vm.path(), vm_id, key);
  if (!refreshed) return check(!refreshed.error().message().empty()), 0;
  const auto meta_data = tarnel::common::read_file(vm.path() / "seed/meta-data");
  check(meta_data && tarnel::daemon::seed::refresh(vm.path(), vm_id, key));
  const auto again = tarnel::common::read_file(vm.path() / "seed/meta-data");
  check(again && *again == *meta_data);
  return 0;
}
