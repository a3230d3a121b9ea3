#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "guest-agent/rpc/output.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

struct MethodCall {
  std::string_view method;
  const nlohmann::json& params;
  Output& output;
  // Set while a locked method runs. Blocking work that may outlive the call (see on_workers)
  // keeps a copy, so that the lock is held until that work has really ended.
  std::shared_ptr<common::AsyncMutex::Guard> lock = nullptr;
};

using MethodHandler =
    std::function<boost::asio::awaitable<common::Result<nlohmann::json>>(const MethodCall&)>;

// The methods the agent answers by name. A method the catalogue marks as locked holds the
// runtime lock for its whole run, so that state changes never interleave.
class MethodTable {
 public:
  explicit MethodTable(common::AsyncMutex& runtime_lock) : runtime_lock_(runtime_lock) {}

  // `name` must be in the method catalogue.
  void add(std::string name, MethodHandler handler);
  // Handles every method whose name begins with `prefix` ("network.") and has no entry of its
  // own; the prefix must be in the method catalogue.
  void add_prefix(std::string prefix, MethodHandler handler);

  // A method that only the agent's own adapters call, outside the catalogue: /rpc never
  // reaches it.
  void add_in_process(std::string name, bool locked, MethodHandler handler);

  // Any name the table does not know fails with "unknown method <name>". What the call refers
  // to must outlive the awaitable.
  boost::asio::awaitable<common::Result<nlohmann::json>> call(MethodCall call) const;
  // The same, with the in-process methods too.
  boost::asio::awaitable<common::Result<nlohmann::json>> call_in_process(MethodCall call) const;

 private:
  struct Entry {
    bool locked;
    MethodHandler handler;
  };
  const Entry* find(std::string_view method) const;
  boost::asio::awaitable<common::Result<nlohmann::json>> run(const Entry* entry,
                                                             MethodCall call) const;

  common::AsyncMutex& runtime_lock_;
  std::map<std::string, Entry, std::less<>> methods_;
  std::map<std::string, Entry, std::less<>> prefixes_;
  std::map<std::string, Entry, std::less<>> in_process_;
};

}  // namespace tarnel::agent
