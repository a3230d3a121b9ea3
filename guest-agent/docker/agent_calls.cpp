/*
 * Calls the agent's methods from inside the agent through its method table. The overload without
 * an output supplies a DiscardOutput, so callers that ignore output need not provide a sink.
 */
#include "guest-agent/docker/agent_calls.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;

class DiscardOutput final : public Output {
 public:
  asio::awaitable<common::Result<void>> out(std::string) override {
    co_return common::Result<void>{};
  }
  asio::awaitable<common::Result<void>> err(std::string) override {
    co_return common::Result<void>{};
  }
};

}  // namespace

asio::awaitable<common::Result<nlohmann::json>> AgentCalls::call(std::string_view method,
                                                                 nlohmann::json params) const {
  // The sink lives on this coroutine's frame, which stays alive across the awaited call, so the
  // reference passed on remains valid.
  DiscardOutput discard;
  co_return co_await call(method, std::move(params), discard);
}

asio::awaitable<common::Result<nlohmann::json>> AgentCalls::call(std::string_view method,
                                                                 nlohmann::json params,
                                                                 Output& output) const {
  co_return co_await methods_.call_in_process(MethodCall{method, params, output});
}

}  // namespace tarnel::agent::docker
