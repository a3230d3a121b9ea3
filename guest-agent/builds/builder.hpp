#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/limiter.hpp"
#include "guest-agent/builds/buildah.hpp"

namespace tarnel::agent::builds {

// A directory of one build's own (its context, the images on their way), removed with it.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The guest's image builds: buildah's store on the guest disk, which is also the build cache,
// and the permits that bound how many builds run at once.
class Builder {
 public:
  // Builds at once: each is busy with the processor and the disk.
  static constexpr std::size_t concurrent_builds = 2;

  explicit Builder(std::filesystem::path directory) : store_(std::move(directory)) {}

  const BuildahStore& store() const { return store_; }
  // A permit to build now, or nothing when `concurrent_builds` are running.
  std::optional<common::Limiter::Permit> try_start() const { return permits_.try_acquire(); }

  // A scratch directory for a build that holds a permit. Blocking, like the rest below: for a
  // worker thread. When no other build runs, what an agent that stopped mid-build left goes
  // first.
  common::Result<Scratch> scratch() const;
  // What a killed build leaves in buildah's store (its working containers), removed only while
  // no other build runs: they cannot be told from those of a running build.
  void sweep(bool holding_permit) const;
  // Clears the build cache: every image and container in buildah's store. Refused while a
  // build runs. Returns the bytes freed.
  common::Result<std::uint64_t> prune() const;

 private:
  BuildahStore store_;
  common::Limiter permits_{concurrent_builds};
};

}  // namespace tarnel::agent::builds
