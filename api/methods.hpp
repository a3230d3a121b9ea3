#pragma once

#include <span>
#include <string_view>

#include "api/rpc.hpp"

namespace tarnel::api {

// How long the daemon lets one guest call run.
enum class TimeLimit {
  standard,             // the guest operation limit
  none,                 // it waits for something in the guest that may never come
  none_when_following,  // without limit only when its `follow` param is true
};

// What each side needs to know about a method. A new method is added here once; the daemon's
// dispatch and guest calls, the agent's method table and the client's commands read it.
struct MethodInfo {
  // An exact name, or a namespace ending in '.' that covers every name under it which has no
  // entry of its own.
  std::string_view name;
  // It changes guest state: the daemon runs it under its operation lock, one at a time, and
  // re-synchronises port forwarding after it.
  bool changes_state = false;
  // Output events (stdout/stderr) come before its result.
  bool streams = false;
  TimeLimit limit = TimeLimit::standard;
  // The agent holds its runtime lock for the whole run.
  bool agent_locked = false;
};

std::span<const MethodInfo> method_catalogue();

// The entry of `name`: its own, else its namespace's, else null. For names that come from
// outside.
const MethodInfo* find_method(std::string_view name);

// The entry of a name the program itself uses. A name missing from the catalogue is a fault
// in the program, not in its input: it stops with the reason.
const MethodInfo& known_method(std::string_view name);

// Whether the daemon lets this guest call run without its time limit.
bool runs_without_limit(const Request& request);

}  // namespace tarnel::api
