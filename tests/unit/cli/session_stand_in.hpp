#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::test {

// A session server on a Unix socket for one connection. It records the upgrade request (head
// and body), sends `answer` at once (a response head, maybe frames after it), then records
// each frame line the client sends: "stdin" frames come back as "stdout" frames with the same
// data, and "eof" is answered with `on_eof`. With `hang_up`, it closes right after `answer`.
class SessionStandIn {
 public:
  struct Script {
    std::string answer = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\n\r\n";
    std::string on_eof = "{\"type\":\"exit\"}\n";
    bool hang_up = false;
  };

  SessionStandIn(std::filesystem::path socket_path, Script script);
  SessionStandIn(const SessionStandIn&) = delete;
  SessionStandIn& operator=(const SessionStandIn&) = delete;
  ~SessionStandIn();

  // Empty until a client has sent its request.
  std::string request() const;
  std::vector<std::string> frames() const;
  // The frames as `frames`, once `count` have come; false when `limit` passes first.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_request(std::chrono::milliseconds limit) const;

 private:
  void serve();
  void serve_frames(int connection);
  bool read_request(int connection);

  std::filesystem::path path_;
  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string request_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace tarnel::test
