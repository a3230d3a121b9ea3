/*
 * Runs a scripted agent on an io_context driven by a thread of its own. The constructor binds the
 * socket and spawns an accept loop, which spawns one serve coroutine per connection. Each
 * connection carries one HTTP request, whose JSON body answer() records under mutex_ before
 * choosing the reply. Every change to requests_ or hangups_ notifies changed_, which
 * wait_for_requests and wait_for_hangups block on from the test thread.
 */
#include "tests/support/stand_in_agent.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using nlohmann::json;

struct StandInAgentSession {
  static asio::awaitable<void> serve(StandInAgent& agent, stream_protocol::socket socket) {
    std::string head;
    // n covers the head through "\r\n\r\n"; bytes read past it already belong to the body, hence
    // the split below.
    auto [error, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::string body = head.substr(n);
    head.resize(n);
    const auto length_at = head.find("Content-Length: ");
    const auto length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    if (body.size() < length) {
      // Reads only the shortfall, capped at length: with length 50 and 20 bytes already read, it
      // asks for 30 more.
      auto [body_error, got] = co_await asio::async_read(
          socket, asio::dynamic_buffer(body, length), asio::transfer_exactly(length - body.size()),
          asio::as_tuple(asio::use_awaitable));
      if (body_error) co_return;
    }
    // Exceptions are turned off, so a malformed body does not throw inside json::parse.
    const auto request = json::parse(body, nullptr, false);
    const auto reply = agent.answer(request);
    // No Content-Length here: with Connection: close, the caller reads event lines until the
    // connection ends.
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    for (const auto& line : reply.lines) response += line + "\n";
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    // Returning destroys the socket, which closes the connection and ends the response.
    if (!reply.hold_open) co_return;
    char byte;
    // This one-byte read completes only when the caller sends, closes or errors, and any such
    // completion counts as a hangup.
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(agent.mutex_);
    ++agent.hangups_;
    agent.changed_.notify_all();
  }

  static asio::awaitable<void> accept(StandInAgent& agent, stream_protocol::acceptor& acceptor) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(agent.context_, serve(agent, std::move(socket)), asio::detached);
    }
  }
};

StandInAgent::StandInAgent(std::filesystem::path socket, Script script)
    : script_(std::move(script)) {
  // Removes a leftover socket file so that binding to the path does not fail.
  std::filesystem::remove(socket);
  // The acceptor is shared with the lambda so it lives as long as the accept coroutine uses it.
  auto acceptor = std::make_shared<stream_protocol::acceptor>(
      context_, stream_protocol::endpoint(socket.string()));
  asio::co_spawn(
      context_, [this, acceptor]() { return StandInAgentSession::accept(*this, *acceptor); },
      asio::detached);
  // All socket work and answer() run on this thread while the public readers run on the test
  // thread, which is why the shared state sits behind mutex_.
  thread_ = std::thread([this] { context_.run(); });
}

StandInAgent::~StandInAgent() {
  // stop() makes run() return even while accepts and held reads are pending, so join() can finish.
  context_.stop();
  thread_.join();
}

AgentReply StandInAgent::answer(const json& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  // container.list never reaches the script: after set_containers(a), it gets one result line
  // whose data is a.
  if (request.value("method", "") == "container.list") return {{result_line(containers_)}};
  return script_(request);
}

void StandInAgent::set_containers(json containers) {
  std::lock_guard lock(mutex_);
  containers_ = std::move(containers);
}

std::vector<json> StandInAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> StandInAgent::methods() const {
  std::vector<std::string> names;
  for (const auto& request : requests()) names.push_back(request.value("method", ""));
  return names;
}

bool StandInAgent::wait_for_requests(const std::string& method, std::size_t count,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Counts every matching request so far, so with count 2 it waits for the second such request
    // overall.
    return static_cast<std::size_t>(std::ranges::count_if(requests_, [&](const json& request) {
             return request.value("method", "") == method;
           })) >= count;
  });
}

std::size_t StandInAgent::hangups() const {
  std::lock_guard lock(mutex_);
  return hangups_;
}

bool StandInAgent::wait_for_hangups(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return hangups_ >= count; });
}

std::string StandInAgent::stdout_line(const std::string& data) {
  return json{{"type", "stdout"}, {"data", data}}.dump();
}

std::string StandInAgent::result_line(const json& data) {
  return json{{"type", "result"}, {"data", data}}.dump();
}

std::string StandInAgent::error_line(const std::string& code, const std::string& message) {
  return json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
}

}  // namespace tarnel::test
