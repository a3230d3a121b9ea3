// Any shared-roots.json: loaded as roots that each name an existing directory, or refused with
// a message.
#include <cstdint>
#include <string_view>

#include "daemon/provision/shares.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/scratch_directory.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnel::fuzz::ScratchDirectory vm_root;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vm_root.write("shared-roots.json", text);
  auto roots = tarnel::daemon::shares::load(vm_root.path());
  if (!roots) return check(!roots.error().message().empty()), 0;
  for (const auto& root : *roots) check(std::filesystem::is_directory(root.source));
  return 0;
}
