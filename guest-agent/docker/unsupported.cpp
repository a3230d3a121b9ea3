/*
 * Builds the 501 answer that the Docker API gives for a route the agent does not serve. The
 * message names the request method and path, and the path has any query dropped. A leading API
 * version is also stripped by without_api_version, so "/v1.47/build" and "/build" give the same
 * text. The body is a single-line JSON object with a trailing newline.
 */
#include "guest-agent/docker/unsupported.hpp"

#include <cctype>
#include <string>

#include "nlohmann/json.hpp"

namespace tarnel::agent {
namespace {

namespace http = boost::beast::http;

// Strips what ^/v[0-9]+\.[0-9]+ matches: "/v1.47/containers/json" -> "/containers/json"; an
// empty remainder is "/".
std::string_view without_api_version(std::string_view path) {
  // Only a "/v" followed by digits, a dot and more digits counts as a version. "/volumes" fails
  // the first skip_digits and is returned whole, and so is "/v1", whose digits run to the end with
  // no dot.
  if (!path.starts_with("/v")) return path;
  std::size_t position = 2;
  auto skip_digits = [&] {
    const std::size_t start = position;
    while (position < path.size() && std::isdigit(static_cast<unsigned char>(path[position]))) {
      ++position;
    }
    return position > start;
  };
  if (!skip_digits() || position == path.size() || path[position] != '.') return path;
  ++position;
  if (!skip_digits()) return path;
  const std::string_view rest = path.substr(position);
  // "/v1.47" alone leaves nothing after the version and becomes "/".
  return rest.empty() ? "/" : rest;
}

}  // namespace

HttpResponse docker_unsupported(std::string_view method, std::string_view target) {
  // "/v1.47/volumes?x=1" gives "/v1.47/volumes", so the query never reaches the message.
  const std::string_view path = target.substr(0, target.find('?'));
  // 11 is Beast's encoding of HTTP/1.1.
  HttpResponse response{http::status::not_implemented, 11};
  response.set("API-Version", "1.47");
  response.set("Docker-Experimental", "false");
  response.set("OSType", "linux");
  response.set(http::field::server, "Tarnel/containerd");
  response.set(http::field::content_type, "application/json");
  const std::string message = "Tarnel does not support " + std::string(method) + " " +
                              std::string(without_api_version(path));
  // The target may hold bytes that are not UTF-8; they must not keep the answer from being made.
  response.body() = nlohmann::json{{"message", message}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    "\n";
  // prepare_payload sets Content-Length from the body, so it must come after the body is assigned.
  // The connection is closed after this answer.
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

}  // namespace tarnel::agent
