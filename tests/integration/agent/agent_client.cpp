#include "tests/integration/agent/agent_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sstream>

namespace tarnel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

common::Result<std::unique_ptr<AgentProcess>> AgentProcess::start(
    const ContainerdFixture& containerd, std::filesystem::path socket) {
  std::unique_ptr<AgentProcess> agent(new AgentProcess);
  agent->socket_ = socket.empty() ? agent->dir_ / "agent.sock" : std::move(socket);
  agent->root_ = agent->dir_ / "state";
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
  // The agent may answer before the whole request is written (an oversized body).
  boost::beast::error_code write_error;
  asio::write(connection, asio::buffer(request), write_error);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::error_code error;
  http::read(connection, buffer, parser, error);
  EXPECT_FALSE(error) << error.message();
  const auto& response = parser.get();
  return HttpReply{static_cast<int>(response.result_int()),
                   std::string(response[http::field::content_type]), response.body()};
}

std::string rpc_post(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: tarnel\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<json> rpc_events(const std::filesystem::path& socket, const json& request) {
  const HttpReply reply = http_exchange(socket, rpc_post(request.dump() + "\n"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/x-ndjson");
  std::vector<json> events;
  std::istringstream lines(reply.body);
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  return events;
}

json rpc_result(const std::filesystem::path& socket, const std::string& method,
                const json& params) {
  const auto events = rpc_events(socket, {{"version", 1}, {"method", method}, {"params", params}});
  if (events.empty() || events.back()["type"] != "result") {
    ADD_FAILURE() << method << " did not succeed: " << json(events).dump();
    return nullptr;
  }
  return events.back()["data"];
}

std::string rpc_error(const std::filesystem::path& socket, const std::string& method,
                      const json& params) {
  const auto events = rpc_events(socket, {{"version", 1}, {"method", method}, {"params", params}});
  if (events.size() != 1 || events[0]["type"] != "error" || events[0]["code"] != "runtime_error") {
    ADD_FAILURE() << method << " did not fail alone: " << json(events).dump();
    return {};
  }
  return events[0]["message"];
}

}  // namespace tarnel::test
