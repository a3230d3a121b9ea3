/*
 * Routes one API request. The share methods are answered on the host from the saved share
 * configuration; the runtime namespaces go to the guest, with port work around the call. For a
 * guest call, state-changing methods hold the runtime's operation lock, and host ports are
 * reserved before the call and committed after it once a container starts. Published ports are
 * then refreshed from a new container list. Share changes take the same lock, so they do not
 * interleave with a state-changing guest call.
 */
#include "daemon/runtime/dispatch.hpp"

#include <array>
#include <string_view>

#include "api/methods.hpp"
#include "common/json_members.hpp"
#include "daemon/provision/shares.hpp"
#include "daemon/runtime/container_lookup.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> runtime_namespaces = {"container", "runtime", "image",
                                                                "volume", "system"};

bool in_runtime_namespace(std::string_view method) {
  // A method without a dot is taken whole as its namespace, so "system" stays "system", while
  // "containers.list" yields "containers" and is refused.
  const auto name_space = method.substr(0, method.find('.'));
  return std::find(runtime_namespaces.begin(), runtime_namespaces.end(), name_space) !=
         runtime_namespaces.end();
}

const json* member(const std::optional<json>& object, const char* name) {
  return object ? common::find_member(*object, name) : nullptr;
}

bool in_list(const std::vector<shares::SharedRoot>& roots, const shares::SharedRoot& root) {
  return std::ranges::find(roots, root) != roots.end();
}

// Each configured root with whether the running VM already shares it; a restart is needed only
// when what the VM shares differs from what is configured.
json share_answer(const std::vector<shares::SharedRoot>& roots,
                  const std::vector<shares::SharedRoot>& running) {
  json listed = json::array();
  bool differs = false;
  for (const auto& root : roots) {
    const bool active = in_list(running, root);
    // Example: configured [A, B] with [A] running marks B inactive and needs a restart.
    differs = differs || !active;
    listed.push_back({{"source", root.source},
                      {"guest", root.guest},
                      {"aliases", root.aliases},
                      {"active", active}});
  }
  // A root the VM shares that is no longer configured also needs a restart: configured [A] with
  // [A, C] running differs.
  for (const auto& root : running) differs = differs || !in_list(roots, root);
  return {{"roots", std::move(listed)}, {"restart_required", differs}};
}

// The `root` member of share.add and share.remove, with the decoder's complaint when it is not
// a string.
common::Result<std::string> given_root(const std::optional<json>& params) {
  // Params that are absent or are not an object are reported as a missing `root`.
  const auto* root = params && params->is_object() ? member(params, "root") : nullptr;
  if (root == nullptr) return common::fail("missing field `root`");
  if (!root->is_string()) {
    return common::fail("invalid type: " + std::string(root->type_name()) + ", expected a path");
  }
  return root->get<std::string>();
}

// The decoder's complaint when `params` does not carry `roots` as a list of strings.
common::Result<std::vector<std::string>> configured_paths(const std::optional<json>& params) {
  if (!params || !params->is_object()) {
    return common::fail("invalid type: " + std::string(params ? params->type_name() : "null") +
                        ", expected an object with the member `roots`");
  }
  const auto* roots = member(params, "roots");
  if (roots == nullptr) return common::fail("missing field `roots`");
  if (!roots->is_array()) {
    return common::fail("invalid type: " + std::string(roots->type_name()) +
                        ", expected a sequence of paths");
  }
  std::vector<std::string> paths;
  for (const auto& path : *roots) {
    if (!path.is_string())
      return common::fail("invalid type: " + std::string(path.type_name()) + ", expected a string");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

std::optional<std::uint16_t> host_port(const json& published) {
  if (!published.is_object() || !published.contains("host_port")) return std::nullopt;
  // An element that is not an object or lacks `host_port` gives no port, and that fails the whole
  // list below.
  return ports::port_number(published["host_port"]);
}

common::Result<std::vector<std::uint16_t>> host_ports(const json* published) {
  std::vector<std::uint16_t> ports;
  // A missing `ports` member, or one that is not an array, means there is nothing to reserve; it
  // is not an error.
  if (published == nullptr || !published->is_array()) return ports;
  for (const auto& element : *published) {
    const auto port = host_port(element);
    if (!port) return common::fail("Invalid host port");
    ports.push_back(*port);
  }
  return ports;
}

// The id under which a started container's ports are kept: what the guest reported, if it did.
std::string started_owner(const json& result, std::string owner) {
  // The guest's reply may carry the id as `id` or `Id`; the first string found wins, and otherwise
  // the owner chosen before the call is kept.
  if (!result.is_object()) return owner;
  for (const char* key : {"id", "Id"}) {
    const auto found = result.find(key);
    if (found != result.end() && found->is_string()) return found->get<std::string>();
  }
  return owner;
}

// Every method of the runtime namespaces goes to the guest, with the host-side work around it.
asio::awaitable<common::Result<json>> dispatch_to_guest(Runtime& runtime, api::Request request,
                                                        EventSender events) {
  // This is checked before any lock, so a method outside these namespaces fails without waiting.
  if (!in_runtime_namespace(request.method)) co_return common::fail("Unknown runtime method");
  const auto* known = api::find_method(request.method);
  // A method missing from the api table is forwarded without the lock and without the refresh
  // afterwards.
  const bool changing = known != nullptr && known->changes_state;
  std::optional<common::AsyncMutex::Guard> held;
  // The guard lives until the coroutine returns, so the guest call, the port commit and the
  // refresh all run under it.
  if (changing) held = co_await runtime.operation_lock().lock();

  const auto guest = runtime.address();
  // Without a known guest address, nothing is reserved or sent.
  if (!guest) co_return std::unexpected(guest.error());

  const auto* name = member(request.params, "name");
  // Ports for an unnamed create are reserved under "pending-create"; for container.run, the commit
  // after the call uses the id the guest reports, when it reports one.
  std::string owner =
      name != nullptr && name->is_string() ? name->get<std::string>() : "pending-create";
  const bool creates = request.method == "container.create" || request.method == "container.run";
  const bool starts = request.method == "container.start" || request.method == "container.restart";

  common::Result<std::vector<std::uint16_t>> wanted = std::vector<std::uint16_t>();
  if (creates) {
    wanted = host_ports(member(request.params, "ports"));
  } else if (starts) {
    // For start and restart, the ports come from the guest's own record of the container, found by
    // id prefix or name, and are kept under its full id.
    const auto* reference = member(request.params, "id");
    if (reference == nullptr || !reference->is_string())
      co_return common::fail("Missing container id");
    auto containers = co_await runtime.list_containers();
    if (!containers) co_return std::unexpected(containers.error());
    auto container = find_container(*containers, reference->get<std::string>());
    if (!container) co_return std::unexpected(container.error());
    const auto id = container->find("id");
    if (id == container->end() || !id->is_string()) co_return common::fail("Missing container id");
    owner = id->get<std::string>();
    const auto published = container->find("ports");
    wanted = host_ports(published == container->end() ? nullptr : &*published);
  }
  // A bad host port from either source stops the request before anything is reserved or sent.
  if (!wanted) co_return std::unexpected(wanted.error());

  std::optional<ports::Reservation> reservation;
  if (!wanted->empty()) {
    auto requested = ports::requested_ports(owner, *wanted);
    if (!requested) co_return std::unexpected(requested.error());
    // The port state is locked and passed into reserve_locked, so the check and the reservation
    // happen under one hold of the lock.
    auto state = co_await runtime.ports().lock();
    auto reserved =
        runtime.ports().reserve_locked(std::move(state), owner, std::move(*requested), {});
    if (!reserved) co_return std::unexpected(reserved.error());
    reservation.emplace(std::move(*reserved));
  }

  // The method is copied because the request is moved into the guest call.
  const auto method = request.method;
  auto result = co_await runtime.request(std::move(request), events);
  // A failed guest call returns here, before any commit or refresh.
  if (!result) co_return result;

  if (reservation && method != "container.create") {
    // container.run, start and restart commit against the guest address read before the call.
    auto committed = co_await runtime.ports().commit(std::move(*reservation),
                                                     started_owner(*result, owner), *guest);
    if (!committed) co_return std::unexpected(committed.error());
  }
  // A created container does not run yet: its ports are claimed when it starts.
  reservation.reset();

  // After a change, forwarding is refreshed from the guest's current list; a failure here still
  // says the operation itself went through.
  if (changing) {
    auto containers = co_await runtime.list_containers();
    if (!containers) {
      co_return common::fail("Operation completed, but refreshing state failed: " +
                             containers.error().message());
    }
    auto refreshed = co_await runtime.ports().refresh(*containers, *guest);
    if (!refreshed) {
      co_return common::fail("Operation completed, but port forwarding failed: " +
                             refreshed.error().message());
    }
  }
  // runtime.info gets two host-side members: the Docker socket path under the VM root, and the
  // forwarding error, or null when there is none.
  if (method == "runtime.info" && result->is_object()) {
    (*result)["docker_socket"] = (runtime.root() / "docker.sock").string();
    const auto error = runtime.forwarding_error();
    (*result)["forwarding_error"] = error ? json(*error) : json(nullptr);
  }
  co_return result;
}

}  // namespace

asio::awaitable<common::Result<json>> dispatch_request(Runtime& runtime, api::Request request,
                                                       EventSender events) {
  // share.list only reads the saved configuration, so it takes no lock.
  if (request.method == "share.list") {
    auto roots = shares::load(runtime.root());
    if (!roots) co_return std::unexpected(roots.error());
    co_return share_answer(*roots, runtime.vm_shares());
  }
  if (request.method == "share.configure") {
    auto paths = configured_paths(request.params);
    // Params are checked before the lock, so a malformed request never waits behind a running
    // operation.
    if (!paths) co_return std::unexpected(paths.error());
    auto held = co_await runtime.operation_lock().lock();
    auto roots = shares::save(runtime.root(), *paths);
    if (!roots) co_return std::unexpected(roots.error());
    // Each share answer compares the saved roots with the roots the VM started with.
    co_return share_answer(*roots, runtime.vm_shares());
  }
  if (request.method == "share.add" || request.method == "share.remove") {
    auto path = given_root(request.params);
    if (!path) co_return std::unexpected(path.error());
    auto held = co_await runtime.operation_lock().lock();
    auto roots = request.method == "share.add" ? shares::add(runtime.root(), *path)
                                               : shares::remove(runtime.root(), *path);
    if (!roots) co_return std::unexpected(roots.error());
    co_return share_answer(*roots, runtime.vm_shares());
  }
  // Everything else goes down the guest path, which refuses methods outside its namespaces.
  co_return co_await dispatch_to_guest(runtime, std::move(request), std::move(events));
}

}  // namespace tarnel::daemon
