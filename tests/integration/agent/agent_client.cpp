/*
 * Helpers that start the guest agent against a test containerd and talk to it over its Unix
 * socket. `start` builds the agent's command line inside the containerd fixture's network
 * namespace and hands it to `DaemonProcess`, together with a log file and the text the agent logs
 * once it is ready. Each RPC helper opens a fresh connection, POSTs one JSON line and splits the
 * NDJSON reply into events. `rpc_result` and `rpc_error` then check the shape of those events and
 * record a test failure when it is wrong, so callers can compare the returned value directly.
 */
#include "tests/integration/agent/agent_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <sstream>

namespace tarnel::test {

namespace asio = boost::asio;
using nlohmann::json;

common::Result<std::unique_ptr<AgentProcess>> AgentProcess::start(
    const ContainerdFixture& containerd, std::filesystem::path socket) {
  // Plain `new` because the constructor is private; the object comes first because the socket and
  // state paths are derived from its own temporary directory.
  std::unique_ptr<AgentProcess> agent(new AgentProcess);
  // An empty path selects `agent.sock` inside that directory; tests that check a specific location
  // pass their own.
  agent->socket_ = socket.empty() ? agent->dir_ / "agent.sock" : std::move(socket);
  agent->root_ = agent->dir_ / "state";
  // `ip netns exec` runs the agent in containerd's network namespace, so a registry started in
  // that namespace is reachable from the agent.
  auto daemon =
      DaemonProcess::start({"ip", "netns", "exec", containerd.netns(), TARNEL_AGENT_PATH,
                            "--socket", agent->socket_.string(), "--containerd",
                            containerd.socket().string(), "--root", agent->root_.string()},
                           agent->dir_ / "agent.log", "Tarnel guest agent ready");
  if (!daemon) return std::unexpected(daemon.error());
  agent->daemon_ = std::move(*daemon);
  return agent;
}

HttpReply http_exchange(const std::filesystem::path& socket, const std::string& request) {
  asio::io_context io;
  asio::local::stream_protocol::socket connection(io);
  connection.connect(socket.string());
  return http_exchange(connection, request);
}

std::vector<json> rpc_events(const std::filesystem::path& socket, const json& request) {
  // The body is one newline-terminated request line.
  const HttpReply reply = http_exchange(socket, rpc_post(request.dump() + "\n"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  std::vector<json> events;
  std::istringstream lines(reply.body);
  // One event per line; a malformed line makes `json::parse` throw, which fails the calling test.
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  return events;
}

json rpc_result(const std::filesystem::path& socket, const std::string& method,
                const json& params) {
  const auto events = rpc_events(socket, {{"version", 1}, {"method", method}, {"params", params}});
  // A result must be the last event, so progress events before it are accepted; on failure `null`
  // is returned and the caller's own comparison fails as well.
  if (events.empty() || events.back()["type"] != "result") {
    ADD_FAILURE() << method << " did not succeed: " << json(events).dump();
    return nullptr;
  }
  return events.back()["data"];
}

std::string rpc_error(const std::filesystem::path& socket, const std::string& method,
                      const json& params) {
  const auto events = rpc_events(socket, {{"version", 1}, {"method", method}, {"params", params}});
  // An error must be the only event and carry the `runtime_error` code; an empty string is
  // returned otherwise.
  if (events.size() != 1 || events[0]["type"] != "error" || events[0]["code"] != "runtime_error") {
    ADD_FAILURE() << method << " did not fail alone: " << json(events).dump();
    return {};
  }
  return events[0]["message"];
}

}  // namespace tarnel::test
