#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

using Labels = std::map<std::string, std::string>;

// The parameters shared by every method that does not take its own record. Every member is
// optional; absent members keep their defaults.
struct TargetOptions {
  std::string condition;
  Labels labels;
  std::string id;
  std::string image;
  std::string name;
  std::optional<bool> all;
  bool force = false;
  // container.remove: the container's anonymous volumes go with it.
  bool volumes = false;
  std::optional<std::int64_t> timeout;
  std::string signal;
  std::optional<std::int64_t> tail;
  bool follow = false;
  bool timestamps = false;
  std::vector<std::string> command;
  std::vector<std::string> env;
  std::string workdir;
  std::string user;
  std::string stdin_data;  // `stdin` on the wire
};

// Parameters of the network methods.
struct NetworkParams {
  std::string name;  // a network's name or id
  Labels labels;
  std::string container;  // connect, disconnect: the container's reference
  std::vector<std::string> aliases;
  bool force = false;
};

// Strict decoding: null reads as all defaults, anything but an object or a member that is not
// known or has the wrong type is refused. A timeout outside 0..300 is refused here, before any
// method runs.
common::Result<TargetOptions> decode_target_options(const nlohmann::json& params);
common::Result<NetworkParams> decode_network_params(const nlohmann::json& params);

}  // namespace tarnel::agent
