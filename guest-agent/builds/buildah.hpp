#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "guest-agent/builds/dockerfile_bases.hpp"

namespace tarnel::agent::builds {

// What a build is asked to do, in the terms of the Docker API.
struct BuildOptions {
  std::string dockerfile;  // inside the context; empty for "Dockerfile"
  std::vector<std::string> tags;
  BuildArgs build_args;
  std::map<std::string, std::string> labels;
  std::string target;
  bool no_cache = false;
  bool quiet = false;
  std::vector<std::string> extra_hosts;  // "host:address"
  std::optional<std::uint64_t> shm_size_bytes;
};

// Where buildah keeps its images, layers and build cache: a directory on the guest disk beside
// the agent's other state, apart from containerd's store (buildah has a store of its own).
class BuildahStore {
 public:
  explicit BuildahStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The store's own directory, below which each build gets a scratch directory of its own.
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path scratch_root() const { return directory_ / "work"; }

  // buildah on this store, followed by `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;
  // The same in a PID namespace of its own, whose processes all end with the first: killing
  // it also ends what RUN steps started, even processes that left buildah's process group.
  std::vector<std::string> contained_command(const std::vector<std::string>& arguments) const;

  // Runs buildah to its end (blocking, for a worker thread); a failure carries buildah's words.
  common::Result<std::string> run(const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_directory = {}) const;

 private:
  std::filesystem::path directory_;
};

// `buildah bud` for the options: base images only from buildah's own store (never a registry),
// cached layers, intermediate containers always removed (no client could reach them), Docker's
// image format, RUN steps on the guest's network. The image id goes to `id_file`.
std::vector<std::string> build_arguments(const BuildOptions& options,
                                         const std::filesystem::path& context,
                                         const std::filesystem::path& dockerfile,
                                         const std::filesystem::path& id_file);

}  // namespace tarnel::agent::builds
