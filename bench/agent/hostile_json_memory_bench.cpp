// The agent's memory after hostile JSON: create requests whose bodies are built to cost the most
// memory that a body within the adapter's size limit can (lists of numbers, of empty lists, of
// empty objects and of short texts; objects of many members; deep nesting; one long text), sent
// several at a time to the agent's Docker API. Reports the agent's resident size at rest (after
// a few ordinary requests), at its peak, and a few seconds after the last hostile request, in the
// same run. Target: the size after at most twice the size at rest.
//
//   bench_hostile_json_memory [REQUESTS] [AT_ONCE]
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/bench_agent.hpp"
#include "tests/support/http_exchange.hpp"

namespace {

using namespace tarnel;

constexpr std::size_t body_bytes = 1'040'000;  // within the adapter's limit of 1 MiB

// `open`, then `item` joined by commas as often as fits, then `close`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close) {
  std::string body = open + item;
  while (body.size() + item.size() + 1 + close.size() < body_bytes) body += "," + item;
  return body + close;
}

std::vector<std::string> hostile_bodies() {
  std::string members = "{";
  for (int i = 0; members.size() < body_bytes - 32; ++i) {
    members += "\"k" + std::to_string(i) + "\":0,";
  }
  members += "\"Image\":\"x\"}";
  const std::size_t depth = body_bytes / 2 - 16;
  return {
      repeated("{\"Image\":\"x\",\"Cmd\":[", "0", "]}"),
      repeated("{\"Image\":\"x\",\"Cmd\":[", "[]", "]}"),
      repeated("{\"Image\":\"x\",\"Cmd\":[", "{}", "]}"),
      repeated("{\"Image\":\"x\",\"Cmd\":[", "\"a\"", "]}"),
      members,
      "{\"Image\":\"x\",\"Cmd\":" + std::string(depth, '[') + std::string(depth, ']') + "}",
      "{\"Image\":\"" + std::string(body_bytes - 16, 'x') + "\"}",
  };
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int answer_status(const std::filesystem::path& socket, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket connection(io);
  connection.connect(socket.string());
  return test::http_exchange(connection, request).status;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int at_once = argc > 2 ? std::atoi(argv[2]) : 16;
  const auto agent = bench::BenchAgent::start({"sleep", "1000"});
  if (!agent) return 1;
  const auto socket = agent->socket();
  for (int i = 0; i < 10; ++i) {
    answer_status(socket, "GET /v1.47/containers/json?all=1 HTTP/1.1\r\nHost: docker\r\n\r\n");
    answer_status(socket, post("/v1.47/containers/create", "{\"Image\":\"nosuch\"}"));
  }
  const long rest_kib = bench::status_kib(agent->agent_pid(), "VmRSS:");

  const auto bodies = hostile_bodies();
  std::vector<std::string> requests_of_kind;
  for (const auto& body : bodies)
    requests_of_kind.push_back(post("/v1.47/containers/create", body));
  std::vector<int> refused(static_cast<std::size_t>(at_once), 0);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < at_once; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < requests; i += at_once) {
        const int status = answer_status(
            socket, requests_of_kind[static_cast<std::size_t>(i) % requests_of_kind.size()]);
        if (status >= 400 && status < 500) ++refused[static_cast<std::size_t>(s)];
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after_kib = bench::status_kib(agent->agent_pid(), "VmRSS:");
  const long peak_kib = bench::status_kib(agent->agent_pid(), "VmHWM:");
  int refused_total = 0;
  for (int count : refused) refused_total += count;

  std::printf(
      "agent RSS around %d hostile JSON requests (%zu kinds of about 1 MB, %d at once), "
      "%.1f s, %d answered 4xx\n",
      requests, bodies.size(), at_once, took, refused_total);
  std::printf("  at rest:  %.1f MiB (baseline, same agent before the requests)\n",
              rest_kib / 1024.0);
  std::printf("  peak:     %.1f MiB\n", peak_kib / 1024.0);
  std::printf("  3 s after: %.1f MiB\n", after_kib / 1024.0);
  std::printf("  ratio after/rest: %.2f (target <= 2)\n",
              static_cast<double>(after_kib) / static_cast<double>(rest_kib));
  return 0;
}
