#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containerd/descriptor.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::images {

using containerd::Descriptor;

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
};

// The platform this agent runs on, in the names image indexes use ("linux", "arm64", "v8").
Platform own_platform();

// An image manifest: the configuration blob and the layers, bottom first.
struct Manifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};

// The parts of an image configuration the agent works with; `document` is the whole of it.
struct ImageConfig {
  nlohmann::json document;
  std::vector<std::string> diff_ids;
};

common::Result<Manifest> parse_manifest(std::string_view body);
// The entry of an image index for `platform`; fails when the index has none.
common::Result<Descriptor> select_platform(std::string_view index_body, const Platform& platform);
common::Result<ImageConfig> parse_config(std::string_view body);

// containerd's snapshot names for the layers: the chain id of each layer over those below it.
std::vector<std::string> chain_ids(const std::vector<std::string>& diff_ids);

// A manifest document in Docker's schema 2 form, for images put together locally.
std::string docker_manifest_json(const Manifest& manifest);

}  // namespace tarnel::agent::images
