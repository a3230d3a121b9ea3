#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "common/error.hpp"
#include "guest-agent/docker/docker_request.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// The largest JSON request body the adapter reads (a create with a long environment fits).
inline constexpr std::size_t max_json_body_bytes = 1'048'576;
// The most values (numbers, texts, lists, objects and the rest) one body may hold: a create
// with the most words a process may be given fits many times over, and the memory one request
// takes to hold its body stays within some ten MiB.
inline constexpr std::size_t max_json_values = 200'000;

// Reads the body as one JSON object within the adapter's body and value limits, with the texts
// "invalid JSON object", "invalid JSON body: trailing data or oversized request", "invalid JSON
// body: <reason>".
// An empty body is an empty object.
boost::asio::awaitable<common::Result<nlohmann::json>> read_json_object(DockerRequest& request);

// The same for a body already read.
common::Result<nlohmann::json> parse_json_object(std::string_view body);

}  // namespace tarnel::agent::docker
