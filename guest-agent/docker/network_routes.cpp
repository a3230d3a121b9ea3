/*
 * Serves Docker's network endpoints over the agent's `network.*` methods. Each handler reads what
 * the client asked, turns it into agent parameters through the network_shapes functions, calls the
 * agent through `context.calls`, renders the result with docker_network and replies; the first
 * step that fails ends the request through reply_error, which picks the status from the error
 * text. Create, remove, connect and disconnect also publish a Docker-style event on
 * `context.events`, with the network's id and name and type "bridge". add_network_routes binds the
 * context into each handler and registers it on the route table.
 */
#include "guest-agent/docker/network_routes.hpp"

#include <boost/beast/http/status.hpp>

#include "guest-agent/docker/bind_context.hpp"
#include "guest-agent/docker/json_body.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/network_shapes.hpp"
#include "guest-agent/docker/reply.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
using boost::beast::http::status;
using boost::beast::http::verb;
using nlohmann::json;

asio::awaitable<void> list_networks(DockerRequest& request, AdapterContext& context) {
  // Filters are parsed before the agent is called, so a malformed `filters` query is refused
  // without a round trip.
  auto filters = network_filters(request.query_value("filters"));
  if (!filters) co_return co_await reply_error(request, filters.error());
  // The agent returns every network; network_list does all of the filtering here.
  auto networks = co_await context.calls.call("network.list", json::object());
  if (!networks) co_return co_await reply_error(request, networks.error());
  co_await reply_json(request, status::ok, network_list(*networks, *filters));
}

asio::awaitable<void> create_network(DockerRequest& request, AdapterContext& context) {
  auto body = co_await read_json_object(request);
  if (!body) co_return co_await reply_error(request, body.error());
  auto params = network_create(*body);
  if (!params) co_return co_await reply_error(request, params.error());
  auto created = co_await context.calls.call("network.create", *params);
  if (!created) co_return co_await reply_error(request, created.error());
  // The id and name are read from the shaped object, so they come out the same whether the agent
  // answered in its own shape or in Docker's.
  const auto network = docker_network(*created);
  const auto id = common::text_member(network, "Id");
  // Published only after the agent has reported success, so a failed create produces no event.
  context.events.publish("network", "create", id,
                         {{"name", common::text_member(network, "Name")}, {"type", "bridge"}});
  const json answer{{"Id", id}, {"Warning", ""}};
  co_await reply_json(request, status::created, answer);
}

asio::awaitable<void> inspect_network(DockerRequest& request, AdapterContext& context) {
  // `params[0]` is the decoded `{id}` segment. It goes to the agent as "name" whether the client
  // used a name or an id.
  const json params{{"name", request.params[0]}};
  auto network = co_await context.calls.call("network.inspect", params);
  if (!network) co_return co_await reply_error(request, network.error());
  co_await reply_json(request, status::ok, docker_network(*network));
}

asio::awaitable<void> remove_network(DockerRequest& request, AdapterContext& context) {
  // The event names the network by its id, as Docker's do, whichever way the client named it.
  const json params{{"name", request.params[0]}};
  // Inspect comes first because a removed network can no longer be inspected, and the event needs
  // its id and name. A failed inspect, such as an unknown network, stops the request before
  // anything is removed.
  auto network = co_await context.calls.call("network.inspect", params);
  if (!network) co_return co_await reply_error(request, network.error());
  // Uses the same parameters as the inspect, so both calls address the network the client named.
  auto removed = co_await context.calls.call("network.remove", params);
  if (!removed) co_return co_await reply_error(request, removed.error());
  const auto shaped = docker_network(*network);
  context.events.publish("network", "destroy", common::text_member(shaped, "Id"),
                         {{"name", common::text_member(shaped, "Name")}, {"type", "bridge"}});
  co_await reply_empty(request, status::no_content);
}

// Connect and disconnect differ only in the method and the event.
auto attachment(std::string_view action) {
  // `action` is a string_view captured by value. The literals passed in add_network_routes have
  // static storage, so the view stays valid for as long as the handler lives.
  return [action](DockerRequest& request, AdapterContext& context) -> asio::awaitable<void> {
    auto body = co_await read_json_object(request);
    if (!body) co_return co_await reply_error(request, body.error());
    auto params = network_attachment(request.params[0], *body);
    if (!params) co_return co_await reply_error(request, params.error());
    // For example, "connect" becomes the agent method "network.connect".
    auto changed = co_await context.calls.call("network." + std::string(action), *params);
    if (!changed) co_return co_await reply_error(request, changed.error());
    const json named{{"name", request.params[0]}};
    // This inspect only names the event. If it fails, the change has still happened and the reply
    // is still 200; the event then carries an empty id and name, because docker_network of an
    // empty object yields empty text.
    auto network = co_await context.calls.call("network.inspect", named);
    const auto shaped = docker_network(network ? *network : json::object());
    // network_attachment always sets "container" to a string, so this `get` matches what is
    // stored.
    context.events.publish("network", action, common::text_member(shaped, "Id"),
                           {{"container", (*params)["container"].get<std::string>()},
                            {"name", common::text_member(shaped, "Name")},
                            {"type", "bridge"}});
    co_await reply_empty(request, status::ok);
  };
}

}  // namespace

void add_network_routes(RouteTable& table, AdapterContext& context) {
  // bind_context gives each two-argument handler the shared context. The table keeps the result,
  // so `context` must outlive the table.
  const auto route = [&context](auto handler) { return bind_context(context, handler); };
  table.add(verb::get, "/networks", route(list_networks));
  table.add(verb::post, "/networks/create", route(create_network));
  // GET and DELETE share this pattern, so it is added once for each method.
  table.add(verb::get, "/networks/{id}", route(inspect_network));
  table.add(verb::delete_, "/networks/{id}", route(remove_network));
  table.add(verb::post, "/networks/{id}/connect", route(attachment("connect")));
  table.add(verb::post, "/networks/{id}/disconnect", route(attachment("disconnect")));
}

}  // namespace tarnel::agent::docker
