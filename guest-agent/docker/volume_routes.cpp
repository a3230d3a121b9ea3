/*
 * Serves the Docker volume routes by turning each request into one agent call on context.calls:
 * volume.list, volume.create, volume.inspect or volume.remove. The answers are reshaped with the
 * helpers in volume_shapes. Every handler stops at the first failure and passes it to reply_error.
 * Create and remove publish a Docker event, always with driver "local", and only after the agent
 * call has succeeded.
 */
#include "guest-agent/docker/volume_routes.hpp"

#include <boost/beast/http/status.hpp>

#include "guest-agent/docker/bind_context.hpp"
#include "guest-agent/docker/json_body.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/volume_shapes.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
using boost::beast::http::status;
using boost::beast::http::verb;
using nlohmann::json;

asio::awaitable<void> list_volumes(DockerRequest& request, AdapterContext& context) {
  // The filters are parsed before the agent is called, so a malformed filters query is refused
  // without any call.
  auto filters = volume_filters(request.query_value("filters"));
  if (!filters) co_return co_await reply_error(request, filters.error());
  auto volumes = co_await context.calls.call("volume.list", json::object());
  if (!volumes) co_return co_await reply_error(request, volumes.error());
  co_await reply_json(request, status::ok, volume_list(*volumes, *filters));
}

asio::awaitable<void> create_volume(DockerRequest& request, AdapterContext& context) {
  auto body = co_await read_json_object(request);
  if (!body) co_return co_await reply_error(request, body.error());
  auto wanted = volume_create(*body);
  // A refused body gets 501 without reaching the agent; Driver "nfs" answers "Tarnel does not
  // support volume driver nfs".
  if (!wanted.refused.empty()) {
    co_return co_await reply_message(request, status::not_implemented,
                                     "Tarnel does not support " + wanted.refused);
  }
  auto created = co_await context.calls.call("volume.create", wanted.params);
  if (!created) co_return co_await reply_error(request, created.error());
  const auto volume = docker_volume(*created);
  // The event name comes from the shaped volume, and is "" if that volume has no Name.
  context.events.publish("volume", "create", volume.value("Name", ""), {{"driver", "local"}});
  co_await reply_json(request, status::created, volume);
}

asio::awaitable<void> inspect_volume(DockerRequest& request, AdapterContext& context) {
  // params[0] is the {name} segment of the path.
  const json params{{"name", request.params[0]}};
  auto volume = co_await context.calls.call("volume.inspect", params);
  if (!volume) co_return co_await reply_error(request, volume.error());
  co_await reply_json(request, status::ok, docker_volume(*volume));
}

asio::awaitable<void> remove_volume(DockerRequest& request, AdapterContext& context) {
  // The force flag comes from the query string and is passed to the agent as it is.
  const json params{{"name", request.params[0]}, {"force", request.query_flag("force")}};
  auto removed = co_await context.calls.call("volume.remove", params);
  if (!removed) co_return co_await reply_error(request, removed.error());
  // The destroy event uses the name as the client gave it, because the remove call's answer is not
  // read.
  context.events.publish("volume", "destroy", request.params[0], {{"driver", "local"}});
  co_await reply_empty(request, status::no_content);
}

}  // namespace

void add_volume_routes(RouteTable& table, AdapterContext& context) {
  // The context is captured by reference, so it must outlive every route added here.
  const auto route = [&context](auto handler) { return bind_context(context, handler); };
  table.add(verb::get, "/volumes", route(list_volumes));
  table.add(verb::post, "/volumes/create", route(create_volume));
  table.add(verb::get, "/volumes/{name}", route(inspect_volume));
  table.add(verb::delete_, "/volumes/{name}", route(remove_volume));
}

}  // namespace tarnel::agent::docker
