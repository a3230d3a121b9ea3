#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "api/limits.hpp"
#include "common/limiter.hpp"
#include "guest-agent/docker/agent_calls.hpp"
#include "guest-agent/docker/docker_events.hpp"
#include "guest-agent/docker/freed_memory.hpp"
#include "guest-agent/docker/route_table.hpp"
#include "guest-agent/http/stream.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent::docker {

// The Docker API on every path of the agent socket that is not the agent's own: one request
// per connection, as many at once as the host relays (streams keep their slot while they run),
// each routed by method and path without its API version; what is not served is refused with
// 501.
class DockerRoute {
 public:
  static constexpr std::size_t request_slots = api::max_docker_connections;

  DockerRoute(const MethodTable& methods, std::shared_ptr<DockerEvents> events,
              sessions::SessionTargets* sessions, const Engine* engine = nullptr);
  DockerRoute(const DockerRoute&) = delete;
  DockerRoute& operator=(const DockerRoute&) = delete;

  const RouteTable& routes() const { return routes_; }

  boost::asio::awaitable<void> serve(
      HttpStream& stream, boost::beast::flat_buffer& buffer,
      boost::beast::http::request_parser<boost::beast::http::empty_body>& head);

 private:
  AgentCalls calls_;
  std::shared_ptr<DockerEvents> events_;
  AdapterContext context_;
  RouteTable routes_;
  common::Limiter slots_{request_slots};
  FreedMemory freed_memory_;
};

// What a refusal of an unserved request names: "<METHOD> <path>", or for a sub-resource of a
// container "<METHOD> /containers/{id}/<action>", of a volume "volume subresource", and so on.
std::string unsupported_request(std::string_view method, std::string_view path);

}  // namespace tarnel::agent::docker
