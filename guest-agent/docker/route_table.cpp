/*
 * Maps a method and a request path to a handler. Each route keeps its pattern already split into
 * segments; match splits the path the same way and tries the routes in the order they were added,
 * so the first route that fits wins. On a match, request.params receives the percent-decoded
 * parameter values in pattern order.
 */
#include "guest-agent/docker/route_table.hpp"

#include <span>

namespace tarnel::agent::docker {
namespace {

namespace http = boost::beast::http;

// Assumes a leading "/". "/networks/abc" gives ["networks", "abc"], "/x/" gives ["x", ""], and "/"
// gives [""].
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    segments.emplace_back(path.substr(start, end == path.npos ? path.npos : end - start));
    if (end == path.npos) break;
    start = end + 1;
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  // The size check makes "{}" a parameter, while a lone "{" is not.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool is_multi_segment(std::string_view segment) { return segment.ends_with("*}"); }

// Matches the pattern's segments against the path's, collecting the parameters (decoded); a
// many-segment parameter takes the fewest segments that let the rest match.
bool match_segments(std::span<const std::string> pattern, std::span<const std::string> path,
                    std::vector<std::string>& params) {
  // Both lists must run out together; a path with segments left over does not match.
  if (pattern.empty()) return path.empty();
  if (path.empty()) return false;
  const std::string& segment = pattern.front();
  if (!is_parameter(segment)) {
    return segment == path.front() && match_segments(pattern.subspan(1), path.subspan(1), params);
  }
  // A single parameter takes exactly one segment, and a `*}` parameter takes up to all that
  // remain.
  const std::size_t most = is_multi_segment(segment) ? path.size() : 1;
  // Takes grow from one segment. For ["images", "{name*}", "json"] against ["images", "library",
  // "nginx", "json"], taking 1 leaves "nginx" unmatched, while taking 2 gives "library/nginx" and
  // the rest matches.
  for (std::size_t taken = 1; taken <= most; ++taken) {
    std::string joined;
    bool empty_part = false;
    for (std::size_t i = 0; i < taken; ++i) {
      empty_part = empty_part || path[i].empty();
      if (i > 0) joined += '/';
      joined += path[i];
    }
    // A longer take would include the same empty segment, so no longer take can succeed.
    if (empty_part) break;
    const std::size_t before = params.size();
    params.push_back(percent_decode(joined, false));
    if (match_segments(pattern.subspan(1), path.subspan(taken), params)) return true;
    // Undoes this attempt's parameter, and any the deeper recursion added, before trying a longer
    // take.
    params.resize(before);
  }
  return false;
}

}  // namespace

void RouteTable::add(http::verb method, std::string pattern, DockerHandler handler) {
  routes_.push_back(Route{method, split_path(pattern), std::move(handler)});
}

const DockerHandler* RouteTable::match(http::verb method, DockerRequest& request) const {
  const auto path = split_path(request.path);
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::vector<std::string> params;
    if (match_segments(route.segments, path, params)) {
      // Params are written only on a match, so a failed match leaves the request untouched.
      request.params = std::move(params);
      return &route.handler;
    }
  }
  return nullptr;
}

std::vector<std::string> RouteTable::served() const {
  std::vector<std::string> served;
  for (const Route& route : routes_) {
    std::string pattern;
    // Rebuilds the pattern from its segments, giving the form that was passed to add.
    for (const auto& segment : route.segments) pattern += "/" + segment;
    served.push_back(std::string(http::to_string(route.method)) + " " + pattern);
  }
  return served;
}

}  // namespace tarnel::agent::docker
