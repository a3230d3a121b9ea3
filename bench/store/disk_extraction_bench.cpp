// Extracting a disk archive, against `gzip -dc | cp --sparse=always` of the same archive
// measured in the same run. Two disks: the built-in one (a blank disk: a few MiB compressed),
// and a realistic one, an ext4 file system of 1 GiB holding a few hundred MiB of this
// machine's files, packed the way the built-in archive is. Both are bound by inflating; the
// extraction should cost at most 5% more and allocate no more than cp plus 1 MiB. Ours also
// syncs the disk, which cp does not: the realistic case shows the baseline with a sync too.
//
//   bench_disk_extraction [ROUNDS [DIRECTORY...]]   (default: 3 rounds, /usr/lib/gcc and
//                                                    /usr/lib/python3 on the realistic disk)
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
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

std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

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

// Child mode: extract `archive` (mapped, as tarneld maps its own) into `directory`, persist
// it as `target` so the parent can measure it.
int extract_once(const fs::path& archive, const fs::path& directory, const fs::path& target) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const auto size = static_cast<std::size_t>(fs::file_size(archive));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return 1;
  auto disk = daemon::alpine::extract_disk(std::span(static_cast<const std::byte*>(mapped), size),
                                           directory);
  ::munmap(mapped, size);
  if (!disk) {
    std::fprintf(stderr, "extraction failed: %s\n", disk.error().message().c_str());
    return 1;
  }
  return disk->persist(target) ? 0 : 1;
}

// An ext4 file system of 1 GiB made from copies of `sources` (hard links where the file
// system allows), packed by the build's own archive tool.
std::optional<fs::path> realistic_archive(const fs::path& work,
                                          const std::vector<std::string>& sources) {
  const fs::path stage = work / "stage";
  fs::create_directories(stage);
  for (const std::string& source : sources) {
    const fs::path copy = stage / fs::path(source).filename();
    const std::string link =
        "cp -al " + shell_quoted(source) + " " + shell_quoted(copy) + " 2>/dev/null";
    const std::string plain = "cp -a " + shell_quoted(source) + " " + shell_quoted(copy);
    if (std::system(link.c_str()) != 0 && std::system(plain.c_str()) != 0) return std::nullopt;
  }
  const fs::path disk = work / "ext4.raw";
  const fs::path archive = work / "ext4-disk.tar.gz";
  const std::string make = "mkfs.ext4 -q -F -d " + shell_quoted(stage) + " " + shell_quoted(disk) +
                           " 1G && " + TARNEL_MAKE_DISK_ARCHIVE + " " + shell_quoted(archive) +
                           " " + shell_quoted(disk);
  const bool made = std::system(make.c_str()) == 0;
  fs::remove_all(stage);
  fs::remove(disk);
  if (!made) return std::nullopt;
  return archive;
}

// Times both ways over `rounds` and prints the figures; false when either way fails.
bool compare(const char* title, const fs::path& archive, const fs::path& work, int rounds) {
  const fs::path ours = work / "ours.raw";
  const fs::path theirs = work / "cp.raw";
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string copy = "gzip -dc " + shell_quoted(archive) +
                           " | cp --sparse=always /dev/stdin " + shell_quoted(theirs);
  const std::string copy_synced = copy + " && sync " + shell_quoted(theirs);

  std::vector<double> our_times, copy_times, synced_times;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(ours);
    auto start = Clock::now();
    long peak = run_measured({self, "--extract", archive.string(), work.string(), ours.string()});
    our_times.push_back(seconds_since(start));
    if (peak < 0) return false;
    peak_kib = std::max(peak_kib, peak);

    for (auto [command, times] :
         {std::pair{&copy, &copy_times}, std::pair{&copy_synced, &synced_times}}) {
      fs::remove(theirs);
      start = Clock::now();
      if (std::system(command->c_str()) != 0) return false;
      times->push_back(seconds_since(start));
    }
  }

  std::printf("%s: %llu KiB compressed, %d rounds (median times)\n", title,
              static_cast<unsigned long long>(fs::file_size(archive) / 1024), rounds);
  std::printf(
      "  extraction %.3f s   gzip -dc | cp --sparse=always %.3f s   ratio %.3f "
      "(target <= 1.05)\n",
      median(our_times), median(copy_times), median(our_times) / median(copy_times));
  std::printf("  the same with sync %.3f s   ratio %.3f\n", median(synced_times),
              median(our_times) / median(synced_times));
  std::printf("  allocated: ours %llu KiB, cp %llu KiB (target: ours <= cp + 1024 KiB)\n",
              static_cast<unsigned long long>(allocated_bytes(ours) / 1024),
              static_cast<unsigned long long>(allocated_bytes(theirs) / 1024));
  std::printf("  peak memory of the extraction process: %ld KiB, the mapped archive included\n",
              peak_kib);
  fs::remove(ours);
  fs::remove(theirs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--extract") {
    return extract_once(argv[2], argv[3], argv[4]);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::string> sources(argv + std::min(argc, 2), argv + argc);
  if (sources.empty()) sources = {"/usr/lib/gcc", "/usr/lib/python3"};

  test::TempDir work;
  const fs::path builtin = work / "alpine-disk.tar.gz";
  if (!common::create_file(builtin, daemon::alpine::builtin_archive())) return 1;
  if (!compare("built-in disk", builtin, work.path(), rounds)) return 1;
  fs::remove(builtin);

  auto realistic = realistic_archive(work.path(), sources);
  if (!realistic) {
    std::fprintf(stderr, "cannot make the realistic disk (mkfs.ext4 -d)\n");
    return 1;
  }
  return compare("ext4 disk with real files", *realistic, work.path(), rounds) ? 0 : 1;
}
