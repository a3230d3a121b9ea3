// Extracting the built-in disk, against `gzip -dc | cp --sparse=always` of the same archive
// measured in the same run. Both are bound by inflating; the extraction should cost at most
// 5% more, allocate no more than cp plus 1 MiB, and stay under 16 MiB of peak memory.
//
//   bench_disk_extraction [ROUNDS]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/durable_file.hpp"
#include "daemon/store/alpine.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarnel;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t allocated_bytes(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `argv` to completion; returns its peak resident set in KiB, or -1 on failure.
long run_measured(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

// Child mode: extract into `directory`, persist as `name` so the parent can measure it.
int extract_once(const fs::path& directory, const fs::path& target) {
  auto disk = daemon::alpine::extract_builtin_disk(directory);
  if (!disk) {
    std::fprintf(stderr, "extraction failed: %s\n", disk.error().message().c_str());
    return 1;
  }
  return disk->persist(target) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--extract") return extract_once(argv[2], argv[3]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  test::TempDir work;
  const fs::path archive = work / "alpine-disk.tar.gz";
  if (!common::create_file(archive, daemon::alpine::builtin_archive())) return 1;
  const fs::path ours = work / "ours.raw";
  const fs::path theirs = work / "cp.tar";
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string baseline = "gzip -dc '" + archive.string() +
                               "' | cp --sparse=always /dev/stdin '" + theirs.string() + "'";

  std::vector<double> our_times, baseline_times;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(ours);
    auto start = Clock::now();
    long peak = run_measured({self, "--extract", work.path().string(), ours.string()});
    our_times.push_back(seconds_since(start));
    if (peak < 0) return 1;
    peak_kib = std::max(peak_kib, peak);

    fs::remove(theirs);
    start = Clock::now();
    if (std::system(baseline.c_str()) != 0) return 1;
    baseline_times.push_back(seconds_since(start));
  }

  const double ratio = median(our_times) / median(baseline_times);
  const std::uint64_t our_allocated = allocated_bytes(ours);
  const std::uint64_t cp_allocated = allocated_bytes(theirs);
  std::printf("archive: %zu bytes compressed, %d rounds (median times)\n",
              daemon::alpine::builtin_archive().size(), rounds);
  std::printf(
      "extraction: %.3f s   gzip -dc | cp --sparse=always: %.3f s   ratio %.3f (target <= 1.05)\n",
      median(our_times), median(baseline_times), ratio);
  std::printf("allocated: ours %llu KiB, cp %llu KiB (target: ours <= cp + 1024 KiB)\n",
              static_cast<unsigned long long>(our_allocated / 1024),
              static_cast<unsigned long long>(cp_allocated / 1024));
  std::printf("peak memory of the extraction process: %ld KiB (target < 16384 KiB)\n", peak_kib);
  return 0;
}
