#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containers/logs/log_file.hpp"
#include "guest-agent/rpc/method_table.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::logs {

// Finds the log of a container for `container.logs`.
class LogLookup {
 public:
  virtual ~LogLookup() = default;
  // The log of the container that `reference` names (its id, a unique id prefix or its name),
  // or the error that says why there is none.
  virtual boost::asio::awaitable<common::Result<std::shared_ptr<LogFile>>> find_log(
      std::string_view reference) = 0;
};

// The most records a tail may ask for.
inline constexpr std::int64_t max_tail = 100'000;

// `container.logs` (params `id`, `tail`, `follow`, `timestamps`): the container's records from
// the oldest file on, the last `tail` of them when `tail` is set, each record's text written to
// stdout or stderr after its time when `timestamps` is set; with `follow`, then every new record
// until the container's process ends or the client goes away. The result is null.
boost::asio::awaitable<common::Result<nlohmann::json>> container_logs(LogLookup& lookup,
                                                                      const MethodCall& call);

}  // namespace tarnel::agent::logs
