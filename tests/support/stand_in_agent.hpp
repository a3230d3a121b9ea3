#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"

namespace tarnel::test {

// What the stand-in answers to one RPC: event lines (each written with its newline), then the
// end of the response, unless `hold_open` keeps it open until the caller goes away.
struct AgentReply {
  std::vector<std::string> lines;
  bool hold_open = false;
};

// A scripted guest agent on a Unix socket: it answers POST /rpc with the lines its script
// gives for the request, and `container.list` with the container list it is given.
class StandInAgent {
 public:
  using Script = std::function<AgentReply(const nlohmann::json& request)>;

  StandInAgent(std::filesystem::path socket, Script script);
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;
  ~StandInAgent();

  void set_containers(nlohmann::json containers);
  // Every request received so far, container lists included.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> methods() const;
  // Waits until `count` requests for `method` have been received in all.
  bool wait_for_requests(const std::string& method, std::size_t count,
                         std::chrono::milliseconds limit) const;
  // Held replies whose caller has gone away so far.
  std::size_t hangups() const;
  // Waits until `count` held replies have seen their caller go away.
  bool wait_for_hangups(std::size_t count, std::chrono::milliseconds limit) const;

  // An event line of each kind, as the agent writes them.
  static std::string stdout_line(const std::string& data);
  static std::string result_line(const nlohmann::json& data);
  static std::string error_line(const std::string& code, const std::string& message);

 private:
  AgentReply answer(const nlohmann::json& request);

  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  nlohmann::json containers_ = nlohmann::json::array();
  std::vector<nlohmann::json> requests_;
  std::size_t hangups_ = 0;
  friend struct StandInAgentSession;
  boost::asio::io_context context_;
  std::thread thread_;
};

}  // namespace tarnel::test
