#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <thread>

namespace tarnel::test {

// A Unix-socket peer that sends back every byte it receives and, once the client has ended its
// sending direction, `farewell`, then closes: a stand-in for a stream service such as BuildKit.
class EchoServer {
 public:
  EchoServer(std::filesystem::path socket, std::string farewell);
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer();

 private:
  std::string farewell_;
  boost::asio::io_context context_;
  std::thread thread_;
};

}  // namespace tarnel::test
