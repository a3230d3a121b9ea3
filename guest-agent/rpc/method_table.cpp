/*
 * Keeps three maps from name to handler. A call is run by finding its entry, taking the shared
 * runtime lock when the entry is locked, and then awaiting the handler. For catalogue methods,
 * whether they are locked is read from the catalogue when they are added; in-process methods state
 * it themselves.
 */
#include "guest-agent/rpc/method_table.hpp"

#include <optional>

#include "api/methods.hpp"

namespace tarnel::agent {

void MethodTable::add(std::string name, MethodHandler handler) {
  const bool locked = api::known_method(name).agent_locked;
  // Adding the same name twice replaces the earlier entry.
  methods_.insert_or_assign(std::move(name), Entry{locked, std::move(handler)});
}

void MethodTable::add_prefix(std::string prefix, MethodHandler handler) {
  const bool locked = api::known_method(prefix).agent_locked;
  prefixes_.insert_or_assign(std::move(prefix), Entry{locked, std::move(handler)});
}

const MethodTable::Entry* MethodTable::find(std::string_view method) const {
  if (auto exact = methods_.find(method); exact != methods_.end()) return &exact->second;
  // An exact name wins over any prefix. Prefixes are then tried in sorted order and the first
  // match is used, so "network.create" with no entry of its own reaches the "network." handler.
  for (const auto& [prefix, entry] : prefixes_) {
    if (method.starts_with(prefix)) return &entry;
  }
  return nullptr;
}

void MethodTable::add_in_process(std::string name, bool locked, MethodHandler handler) {
  in_process_.insert_or_assign(std::move(name), Entry{locked, std::move(handler)});
}

boost::asio::awaitable<common::Result<nlohmann::json>> MethodTable::call(MethodCall call) const {
  return run(find(call.method), call);
}

boost::asio::awaitable<common::Result<nlohmann::json>> MethodTable::call_in_process(
    MethodCall call) const {
  const auto own = in_process_.find(call.method);
  // An in-process entry shadows a catalogue method of the same name.
  return run(own != in_process_.end() ? &own->second : find(call.method), call);
}

boost::asio::awaitable<common::Result<nlohmann::json>> MethodTable::run(const Entry* entry,
                                                                        MethodCall call) const {
  if (!entry) co_return common::fail("unknown method " + std::string(call.method));
  if (entry->locked) {
    // The guard goes into a shared_ptr on this copy of the call. It is therefore released only
    // once the handler and every worker lambda holding a copy are done.
    call.lock = std::make_shared<common::AsyncMutex::Guard>(co_await runtime_lock_.lock());
  }
  co_return co_await entry->handler(call);
}

}  // namespace tarnel::agent
