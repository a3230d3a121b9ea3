#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/rpc/method_table.hpp"
#include "guest-agent/rpc/output.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// The agent's RPC methods, and its in-process ones, called in-process (runs under the runtime
// lock as /rpc does).
class AgentCalls {
 public:
  explicit AgentCalls(const MethodTable& methods) : methods_(methods) {}

  // Any output the method writes is dropped.
  boost::asio::awaitable<common::Result<nlohmann::json>> call(std::string_view method,
                                                              nlohmann::json params) const;
  // Same, with the method's standard output and error delivered to `output` as it is written.
  boost::asio::awaitable<common::Result<nlohmann::json>> call(std::string_view method,
                                                              nlohmann::json params,
                                                              Output& output) const;

 private:
  const MethodTable& methods_;
};

}  // namespace tarnel::agent::docker
