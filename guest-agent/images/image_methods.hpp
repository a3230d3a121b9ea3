#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "nlohmann/json.hpp"

// The image methods, as plain blocking functions for the method table to run on its worker
// pool. Each takes a client in the agent's namespace and returns the method's result value.
namespace tarnel::agent::images {

// Receives text for the method's standard output, on the thread that runs the method.
using OutputSink = std::function<void(std::string text)>;

// image.pull: writes "Pulling <reference>" and "Pulled <reference>" lines around the pull and
// returns the image object. A stop request cancels the transfer.
common::Result<nlohmann::json> image_pull(const containerd::Client& client,
                                          std::string_view reference, const OutputSink& output,
                                          std::stop_token stop = {});
// image.list: the image objects (`id`, `reference`, `size`, `created`, `labels`).
common::Result<nlohmann::json> image_list(const containerd::Client& client);
// image.inspect: the image inspect object.
common::Result<nlohmann::json> image_inspect(const containerd::Client& client,
                                             std::string_view reference);
// image.remove: refuses an image a container uses unless forced; returns the removed name and
// calls `request_trim` once the image is gone.
common::Result<nlohmann::json> image_remove(const containerd::Client& client,
                                            std::string_view reference, bool force,
                                            const std::function<void()>& request_trim);
// image.tag: a new name `target` for the image `source`; returns the tagged image's object.
common::Result<nlohmann::json> image_tag(const containerd::Client& client, std::string_view source,
                                         std::string_view target);

}  // namespace tarnel::agent::images
