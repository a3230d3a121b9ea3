#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"

namespace tarnel::test {

// A guest agent that speaks just enough of the Docker Engine API for the Docker CLI and the
// relay tests, on a Unix socket, closing every connection after one exchange as the host asks
// (the CLI would otherwise send its next request on a connection that is about to close).
// The Docker side (paths with or without an API version):
//   HEAD|GET /_ping, GET /version, GET /containers/json   what the CLI asks first
//   POST /containers/{id}/start                             204, recorded
//   GET /bytes?count=N                                      N bytes of body, sized
//   POST /sink                                              counts the body until the client
//                                                           ends sending, answers {"received":N}
//   POST /echo with Upgrade                                 101, then echoes raw bytes
//   GET /interim?count=N                                    N "100 Continue" heads, then 200
//   GET /hold                                               a head and one chunk, then waits
//                                                           for the caller to go away
//   GET /die                                                closes without a byte
//   GET /die-midway                                         a head and part of its body
// and POST /rpc answers container.list with the containers it is given.
class StandInDockerApi {
 public:
  explicit StandInDockerApi(std::filesystem::path socket);
  StandInDockerApi(const StandInDockerApi&) = delete;
  StandInDockerApi& operator=(const StandInDockerApi&) = delete;
  ~StandInDockerApi();

  // The guest's container list, in the agent's summary form.
  void set_containers(nlohmann::json containers);
  // Every request head received so far, in order of arrival.
  std::vector<std::string> heads() const;
  // Waits until a request head containing `text` has arrived.
  bool wait_for_head(const std::string& text, std::chrono::milliseconds limit) const;
  // Connections the stand-in has closed or seen closed, so far.
  std::size_t finished() const;
  bool wait_for_finished(std::size_t count, std::chrono::milliseconds limit) const;

  // The body of /die-midway as it was sent before the connection was cut.
  static std::string midway_response();
  // Byte i of a /bytes body.
  static char pattern_byte(std::size_t i) { return static_cast<char>('a' + i % 23); }

 private:
  friend struct StandInDockerSession;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  nlohmann::json containers_ = nlohmann::json::array();
  std::vector<std::string> heads_;
  std::size_t finished_ = 0;
  boost::asio::io_context context_;
  std::thread thread_;
};

}  // namespace tarnel::test
