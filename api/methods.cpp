/*
 * Holds the fixed method catalogue and the lookups over it. find_method scans the table once,
 * returning an exact name at once and otherwise falling back to a namespace entry ending in '.'.
 * known_method turns a miss into an abort. runs_without_limit combines a method's TimeLimit with
 * the request's follow parameter.
 */
#include "api/methods.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/json_members.hpp"

namespace tarnel::api {
namespace {

// Builds the common entry for a method that changes state and runs under the agent's lock.
constexpr MethodInfo changing_locked(std::string_view name) {
  return {.name = name, .changes_state = true, .agent_locked = true};
}

constexpr auto catalogue = std::to_array<MethodInfo>({
    changing_locked("container.create"),
    changing_locked("container.run"),
    {.name = "container.list", .agent_locked = true},
    {.name = "container.inspect", .agent_locked = true},
    changing_locked("container.start"),
    // They take the agent's lock themselves, around the grace period rather than through it.
    {.name = "container.stop", .changes_state = true},
    {.name = "container.restart", .changes_state = true},
    changing_locked("container.kill"),
    changing_locked("container.pause"),
    changing_locked("container.resume"),
    changing_locked("container.rename"),
    changing_locked("container.remove"),
    {.name = "container.wait", .limit = TimeLimit::none},
    {.name = "container.logs", .streams = true, .limit = TimeLimit::none_when_following},
    {.name = "container.exec", .streams = true},
    {.name = "container.stats"},
    {.name = "image.list"},
    {.name = "image.pull", .changes_state = true, .streams = true},
    {.name = "image.inspect"},
    changing_locked("image.remove"),
    {.name = "image.tag"},
    {.name = "volume.list", .agent_locked = true},
    changing_locked("volume.create"),
    {.name = "volume.inspect", .agent_locked = true},
    changing_locked("volume.remove"),
    {.name = "network.", .agent_locked = true},
    {.name = "runtime.info"},
    {.name = "system.prune", .changes_state = true, .streams = true, .agent_locked = true},
    {.name = "system.builder_log"},
    // Answered by the daemon from the VM root; the guest never sees them.
    {.name = "share.list"},
    {.name = "share.configure"},
    {.name = "share.add"},
    {.name = "share.remove"},
});

}  // namespace

std::span<const MethodInfo> method_catalogue() { return catalogue; }

const MethodInfo* find_method(std::string_view name) {
  const MethodInfo* covering = nullptr;
  for (const auto& method : catalogue) {
    if (method.name == name) return &method;
    // An exact match returns at once, even when a namespace entry came first. For example,
    // "network.list" has no entry of its own, so "network." covers it. If several namespaces
    // match, the last one in the table wins.
    if (method.name.ends_with('.') && name.starts_with(method.name)) covering = &method;
  }
  return covering;
}

const MethodInfo& known_method(std::string_view name) {
  if (const auto* method = find_method(name)) return *method;
  std::fprintf(stderr, "method %.*s is missing from the method catalogue\n",
               static_cast<int>(name.size()), name.data());
  // The reason goes to stderr before the abort, so it stays visible even though no error value is
  // returned.
  std::abort();
}

bool runs_without_limit(const Request& request) {
  const auto* method = find_method(request.method);
  // A name with no entry runs under the standard limit.
  if (method == nullptr) return false;
  switch (method->limit) {
    case TimeLimit::standard:
      return false;
    case TimeLimit::none:
      return true;
    case TimeLimit::none_when_following:
      break;
  }
  const auto* follow = request.params ? common::find_member(*request.params, "follow") : nullptr;
  // A missing params object or a missing follow member keeps the limit. Only a value that compares
  // equal to JSON true lifts it, so the string "true" does not.
  return follow != nullptr && *follow == true;
}

}  // namespace tarnel::api
