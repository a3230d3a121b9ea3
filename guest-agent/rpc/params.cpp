/*
 * Turns a method's JSON params into TargetOptions or NetworkParams. Each struct member is listed
 * with its wire name, and the list is handed to strict::decode_object, which fills the members in
 * place. Only decode_target_options adds a check of its own after decoding.
 */
#include "guest-agent/rpc/params.hpp"

#include "guest-agent/rpc/strict_decode.hpp"

namespace tarnel::agent {

using common::fail;
using common::Result;
using nlohmann::json;
using strict::decode_object;
using strict::field;

Result<TargetOptions> decode_target_options(const json& params) {
  // Any member the params leave out keeps its default from TargetOptions.
  TargetOptions options;
  // The wire name "stdin" fills stdin_data; every other wire name matches its member.
  auto decoded = decode_object(params, {
                                           field("condition", options.condition),
                                           field("labels", options.labels),
                                           field("id", options.id),
                                           field("image", options.image),
                                           field("name", options.name),
                                           field("all", options.all),
                                           field("force", options.force),
                                           field("volumes", options.volumes),
                                           field("timeout", options.timeout),
                                           field("signal", options.signal),
                                           field("tail", options.tail),
                                           field("follow", options.follow),
                                           field("timestamps", options.timestamps),
                                           field("command", options.command),
                                           field("env", options.env),
                                           field("workdir", options.workdir),
                                           field("user", options.user),
                                           field("stdin", options.stdin_data),
                                       });
  if (!decoded) return std::unexpected(decoded.error());
  // Both ends are allowed: 0 and 300 pass, while -1 and 301 fail. An absent timeout is not
  // checked.
  if (options.timeout && (*options.timeout < 0 || *options.timeout > 300)) {
    return fail("timeout must be 0..300 seconds");
  }
  // Options are returned only when every field decoded and the timeout check passed, so a caller
  // never sees partly filled options.
  return options;
}

Result<NetworkParams> decode_network_params(const json& params) {
  NetworkParams network;
  // No range checks follow: force and aliases pass as given, and an empty name reaches
  // run_operation unchanged.
  auto decoded =
      decode_object(params, {field("name", network.name), field("labels", network.labels),
                             field("container", network.container),
                             field("aliases", network.aliases), field("force", network.force)});
  if (!decoded) return std::unexpected(decoded.error());
  return network;
}

}  // namespace tarnel::agent
