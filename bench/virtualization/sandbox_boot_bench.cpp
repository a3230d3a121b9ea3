// The Linux sandbox's boot as the daemon sees it, for a VM made by `tarneld vm create` with the
// seed the daemon stages: from tarnel_vm_start to the first telemetry line the daemon would
// accept, and to the real agent answering runtime.info over ssh. The first boot (which makes
// the guest's file system and provisions it) is the baseline of the later boots of the same
// VM, measured in the same run; the memory the sandbox's own processes hold at rest is set
// against the configured memory. Needs root.
//
//   bench_sandbox_boot [LATER_BOOTS]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/virtualization/daemon_vm.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"
#include "virtualization/virtual_machine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t memory_mib = 512;
constexpr std::uint64_t disk_gib = 2;

struct Boot {
  double telemetry = -1;  // seconds from start to the first acceptable telemetry line
  double agent = -1;      // seconds from start to the agent's runtime.info answer
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sample the daemon would accept: figures within the caps, and an address.
bool acceptable(const nlohmann::json& sample, std::string& address) {
  std::uint64_t memory = sample.value("memory_total_bytes", 0ull);
  std::uint64_t disk = sample.value("disk_total_bytes", 0ull);
  if (sample.value("version", 0) != 1 || memory == 0 || memory > (memory_mib << 20) || disk == 0 ||
      disk > (disk_gib << 30) || !sample["ipv4"].is_string())
    return false;
  address = sample["ipv4"];
  return true;
}

Boot boot(vz::VirtualMachine& vm, const test::DaemonVm& made) {
  Boot times;
  auto started = Clock::now();
  vm.start();
  std::array<char, 8192> buffer{};
  std::string address;
  while (since(started) < 300) {
    auto state = vm.state();
    if (!state) {
      std::fprintf(stderr, "boot failed: %s\n", state.error().message().c_str());
      return times;
    }
    auto line = vm.read_metrics(buffer);
    if (!line.empty()) {
      auto sample = nlohmann::json::parse(line, nullptr, false);
      if (acceptable(sample, address)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (address.empty()) return times;
  times.telemetry = since(started);
  while (since(started) < 300) {
    if (test::answers_runtime_info(
            test::agent_call(made, address, R"({"method":"runtime.info","version":1})"))) {
      times.agent = since(started);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return times;
}

// Seconds from the stop request to the stopped state (the services stopped one by one);
// negative when the guest did not stop.
double stop(vz::VirtualMachine& vm) {
  auto requested = Clock::now();
  if (!vm.request_stop()) return -1;
  for (;;) {
    auto state = vm.state();
    if (!state) return -1;
    if (*state == vz::VmState::stopped) return since(requested);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the sandbox's cgroup holds (its processes' memory and page cache), in bytes.
std::uint64_t cgroup_memory(const std::string& cgroup) {
  std::ifstream usage("/sys/fs/cgroup/memory/" + cgroup + "/memory.usage_in_bytes");
  std::uint64_t bytes = 0;
  if (!(usage >> bytes)) {
    std::ifstream current("/sys/fs/cgroup/" + cgroup + "/memory.current");
    current >> bytes;
  }
  return bytes;
}

// The resident memory of the sandbox's own processes (its init, sshd, containerd, the agent,
// the telemetry program and their supervisors), in bytes.
std::uint64_t own_processes_memory(const std::string& cgroup) {
  std::uint64_t bytes = 0;
  std::ifstream procs("/sys/fs/cgroup/pids/" + cgroup + "/guest/cgroup.procs");
  for (std::string pid; procs >> pid;) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) bytes += std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    }
  }
  return bytes;
}

double mib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_sandbox_boot needs root\n");
    return 1;
  }
  int later_boots = argc > 1 ? std::atoi(argv[1]) : 3;
  test::TempDir root;
  auto made = test::make_daemon_vm(root.path(), 1, memory_mib, disk_gib);
  auto vm = vz::VirtualMachine::create(made.directory, made.config.cpus, memory_mib << 20,
                                       made.config.mac_address, made.shares_json);
  if (!vm) {
    std::fprintf(stderr, "%s\n", vm.error().message().c_str());
    return 1;
  }
  auto cgroup = vz::linux_sandbox::sandbox_names(made.directory).cgroup;
  Boot first = boot(*vm, made);
  // At rest: the services are up and nothing asks anything of them.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto at_rest = cgroup_memory(cgroup);
  auto processes = own_processes_memory(cgroup);
  std::vector<double> telemetry, agent, stops;
  for (int round = 0; round < later_boots && first.agent > 0; ++round) {
    stops.push_back(stop(*vm));
    if (stops.back() < 0) return 1;
    Boot later = boot(*vm, made);
    if (later.agent < 0) return 1;
    telemetry.push_back(later.telemetry);
    agent.push_back(later.agent);
  }
  vm->destroy();
  if (first.agent < 0 || agent.empty()) return 1;
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  double later_telemetry = median(telemetry), later_agent = median(agent);
  std::printf("first boot: telemetry %.2f s, agent answers %.2f s\n", first.telemetry, first.agent);
  std::printf(
      "later boots (median of %zu): telemetry %.2f s (%.2f of the first), agent answers "
      "%.2f s (%.2f of the first)\n",
      agent.size(), later_telemetry, later_telemetry / first.telemetry, later_agent,
      later_agent / first.agent);
  std::printf("stop request to stopped (median of %zu): %.2f s\n", stops.size(), median(stops));
  std::printf(
      "at rest: sandbox processes %.1f MiB resident, cgroup %.1f MiB with page cache, of "
      "%llu MiB configured: %.1f%% and %.1f%%\n",
      mib_of(processes), mib_of(at_rest), static_cast<unsigned long long>(memory_mib),
      100.0 * mib_of(processes) / memory_mib, 100.0 * mib_of(at_rest) / memory_mib);
  return 0;
}
