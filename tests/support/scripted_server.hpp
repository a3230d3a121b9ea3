#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::test {

// A Unix-socket peer for client tests. It serves connections one at a time: reads the first
// line the client sends, records it, writes `reply` and closes — or, when `hold_open`, keeps
// the connection open without answering further until the client goes away or the server is
// destroyed.
class ScriptedServer {
 public:
  ScriptedServer(std::filesystem::path socket_path, std::string reply, bool hold_open = false);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  const std::filesystem::path& path() const { return path_; }
  // The lines received so far, without their newlines.
  std::vector<std::string> requests() const;
  // Waits until `count` lines have been received; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void serve();

  std::filesystem::path path_;
  std::string reply_;
  bool hold_open_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written on destruction to end a held connection
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarnel::test
