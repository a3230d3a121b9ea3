/*
 * Serves the Docker API part of the agent socket. At construction each route group adds its
 * handlers to one RouteTable, and every handler shares an AdapterContext built from the agent
 * calls, the event source, the session targets and the engine. For each request, serve splits the
 * target into a path and a query and drops the API version from the path. It then takes a
 * concurrency slot, matches a handler by method and path, and runs that handler. A JSON exception
 * from a handler becomes an error reply, and a request with a large body is followed by a memory
 * release.
 */
#include "guest-agent/docker/docker_route.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "common/error.hpp"
#include "guest-agent/docker/build_route.hpp"
#include "guest-agent/docker/image_routes.hpp"
#include "guest-agent/docker/network_routes.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/volume_routes.hpp"

namespace tarnel::agent::docker {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// context_ is built from calls_ and *events_, so events must not be null; the header declares
// calls_ and events_ before context_, which is what lets them be initialised first.
DockerRoute::DockerRoute(const MethodTable& methods, std::shared_ptr<DockerEvents> events,
                         sessions::SessionTargets* sessions, const Engine* engine)
    : calls_(methods), events_(std::move(events)), context_{calls_, *events_, sessions, engine} {
  add_system_routes(routes_, context_);
  add_container_routes(routes_, context_);
  add_exec_routes(routes_, context_);
  add_image_routes(routes_, context_);
  add_build_routes(routes_, context_);
  add_volume_routes(routes_, context_);
  add_network_routes(routes_, context_);
}

// Only a path with a non-empty second segment and a third slash takes the special forms.
// "/containers/abc" has no third slash, and "/containers//x" has an empty object, so both fall
// through to "<METHOD> <path>".
std::string unsupported_request(std::string_view method, std::string_view path) {
  // "/containers/abc/export" -> the prefix "containers", the object, the rest "export".
  const auto prefix_end = path.find('/', 1);
  const auto object_end = prefix_end == path.npos ? path.npos : path.find('/', prefix_end + 1);
  if (object_end != path.npos && object_end > prefix_end + 1) {
    const std::string_view prefix = path.substr(1, prefix_end - 1);
    const std::string_view rest = path.substr(object_end);
    if (prefix == "containers") {
      return std::string(method) + " /containers/{id}" + std::string(rest);
    }
    // Sub-resources of volumes, networks and exec are named without the method or the path.
    if (prefix == "volumes") return "volume subresource";
    if (prefix == "networks") return "network subresource";
    if (prefix == "exec") return "exec subresource";
  }
  return std::string(method) + " " + std::string(path);
}

asio::awaitable<void> DockerRoute::serve(HttpStream& stream, boost::beast::flat_buffer& buffer,
                                         http::request_parser<http::empty_body>& head) {
  const std::string_view target = head.get().target();
  // For "/v1.43/containers/json?all=1" the path is "/v1.43/containers/json" and the query is
  // "all=1". With no '?', find gives npos and the whole target is the path with an empty query. A
  // trailing '?' gives an empty query.
  const std::string_view raw_path = target.substr(0, target.find('?'));
  const std::string_view query =
      raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  DockerRequest request{
      stream, buffer, head, std::string(without_api_version(raw_path)), {}, parse_query(query),
      false};

  // The slot is taken before routing, so refused and unmatched requests also count against the
  // limit. The permit lives until serve returns, so a streaming handler holds its slot for as long
  // as it runs.
  const auto permit = slots_.try_acquire();
  if (!permit) {
    co_await reply_message(request, http::status::service_unavailable,
                           "Too many concurrent Docker API requests");
    co_return;
  }
  // match gets the request so it can fill the path parameters, such as {id}, that handlers read
  // from request.params.
  const DockerHandler* handler = routes_.match(head.get().method(), request);
  if (handler == nullptr) {
    co_await reply_message(
        request, http::status::not_implemented,
        "Tarnel does not support " + unsupported_request(request.method(), request.path));
    co_return;
  }
  // An agent result of an unexpected shape must not cost the client its answer.
  std::optional<common::Error> failure;
  // Only nlohmann JSON exceptions are caught; any other exception leaves serve. The error is kept
  // and answered after the catch block because C++ forbids co_await inside a handler.
  try {
    co_await (*handler)(request);
  } catch (const nlohmann::json::exception& error) {
    failure.emplace(error.what());
  }
  if (failure) co_await reply_error(request, *failure);
  // This runs after every large-body request, whether the handler succeeded or failed.
  if (request.large_body) {
    freed_memory_.release_after_large_request(co_await asio::this_coro::executor);
  }
}

}  // namespace tarnel::agent::docker
