#include <boost/beast/http/status.hpp>

#include "guest-agent/docker/architecture.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

constexpr std::string_view server_version = "0.1.0";

json version_object() {
  return json{{"Version", server_version},
              {"ApiVersion", "1.47"},
              {"MinAPIVersion", "1.24"},
              {"Os", "linux"},
              {"Arch", docker_architecture()},
              {"GitCommit", ""},
              {"GoVersion", ""},
              {"KernelVersion", ""},
              {"BuildTime", ""},
              {"Components",
               json::array({{{"Name", "Tarnel (containerd)"}, {"Version", server_version}}})}};
}

asio::awaitable<void> ping(DockerRequest& request) {
  co_await reply_text(request, http::status::ok, "text/plain", "OK");
}

asio::awaitable<void> version(DockerRequest& request) {
  co_await reply_json(request, http::status::ok, version_object());
}

}  // namespace

void add_system_routes(RouteTable& table, AdapterContext&) {
  table.add(http::verb::get, "/_ping", ping);
  table.add(http::verb::head, "/_ping", ping);
  table.add(http::verb::get, "/version", version);
}

}  // namespace tarnel::agent::docker
