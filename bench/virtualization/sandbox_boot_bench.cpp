// The Linux sandbox's boot, from tarnel_vm_start to the running state: the first boot (which
// makes the guest's file system) against later boots of the same VM, measured in the same run;
// and the memory the sandbox's own processes hold at rest against the configured memory.
// Needs root.
//
//   bench_sandbox_boot [LATER_BOOTS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/virtualization/vm_directory.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"
#include "virtualization/virtual_machine.hpp"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t disk_size = 2ull << 30;
constexpr std::uint64_t memory_bytes = 512ull << 20;

// Seconds from start to the running state; negative when the sandbox did not get there.
double boot(vz::VirtualMachine& vm) {
  auto started = Clock::now();
  vm.start();
  for (;;) {
    auto state = vm.state();
    if (!state) {
      std::fprintf(stderr, "boot failed: %s\n", state.error().message().c_str());
      return -1;
    }
    if (*state == vz::VmState::running)
      return std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool stop(vz::VirtualMachine& vm) {
  if (!vm.request_stop()) return false;
  for (;;) {
    auto state = vm.state();
    if (!state) return false;
    if (*state == vz::VmState::stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the sandbox's cgroup holds (its processes' memory and page cache), in bytes.
std::uint64_t sandbox_memory(const std::string& cgroup) {
  std::ifstream usage("/sys/fs/cgroup/memory/" + cgroup + "/memory.usage_in_bytes");
  std::uint64_t bytes = 0;
  if (!(usage >> bytes)) {
    std::ifstream current("/sys/fs/cgroup/" + cgroup + "/memory.current");
    current >> bytes;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_sandbox_boot needs root\n");
    return 1;
  }
  int later_boots = argc > 1 ? std::atoi(argv[1]) : 5;
  test::TempDir directory;
  test::make_vm_directory(directory.path(), disk_size);
  auto vm =
      vz::VirtualMachine::create(directory.path(), 1, memory_bytes, "02:54:61:72:6e:02", "[]");
  if (!vm) {
    std::fprintf(stderr, "%s\n", vm.error().message().c_str());
    return 1;
  }
  double first = boot(*vm);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto at_rest = sandbox_memory(vz::linux_sandbox::sandbox_names(directory.path()).cgroup);
  std::vector<double> later;
  for (int round = 0; round < later_boots && first > 0; ++round) {
    if (!stop(*vm)) return 1;
    double seconds = boot(*vm);
    if (seconds < 0) return 1;
    later.push_back(seconds);
  }
  vm->destroy();
  if (first < 0 || later.empty()) return 1;
  std::sort(later.begin(), later.end());
  double median = later[later.size() / 2];
  std::printf("first boot %.3f s, later boots (median of %zu) %.3f s: later/first %.2f\n", first,
              later.size(), median, median / first);
  std::printf("sandbox memory at rest %.1f MiB of %.0f MiB configured: %.1f%%\n",
              static_cast<double>(at_rest) / (1 << 20),
              static_cast<double>(memory_bytes) / (1 << 20),
              100.0 * static_cast<double>(at_rest) / static_cast<double>(memory_bytes));
  return 0;
}
