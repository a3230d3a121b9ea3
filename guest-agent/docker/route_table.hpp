#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containers/sessions/session_targets.hpp"
#include "guest-agent/docker/agent_calls.hpp"
#include "guest-agent/docker/docker_events.hpp"
#include "guest-agent/docker/docker_request.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent::docker {

using DockerHandler = std::function<boost::asio::awaitable<void>(DockerRequest&)>;

struct AdapterContext {
  AgentCalls& calls;
  DockerEvents& events;
  // Where attach and exec find their processes; without it they are refused.
  sessions::SessionTargets* sessions = nullptr;
  // Where /images/load imports archives; without it loads are refused.
  const Engine* engine = nullptr;
};

class RouteTable {
 public:
  // `pattern` like "/containers/{id}/json": `{...}` matches one non-empty segment, `{...*}` one
  // or more (an image name with slashes, "/images/{name*}/json"). Several methods share a
  // pattern by adding it once per method.
  void add(boost::beast::http::verb method, std::string pattern, DockerHandler handler);
  // The handler, with request.params filled, or nothing (the caller answers 501).
  const DockerHandler* match(boost::beast::http::verb method, DockerRequest& request) const;
  // Every route as "<METHOD> <pattern>", in the order added: what the adapter serves.
  std::vector<std::string> served() const;

 private:
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    DockerHandler handler;
  };
  std::vector<Route> routes_;
};

// Each group of routes registers itself; the core calls every adder once at start-up.
void add_system_routes(RouteTable& table, AdapterContext& context);  // _ping, version, info, events
void add_container_routes(RouteTable& table, AdapterContext& context);  // containers
void add_exec_routes(RouteTable& table, AdapterContext& context);       // exec instances

}  // namespace tarnel::agent::docker
