#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// One of the guest's programs from guest/, copied to a directory of its own (so that nothing
// depends on where it is installed) and run with its standard streams reached through pipes.
class GuestProgram {
 public:
  // What the program itself has for standard streams: pipes, as sshd gives them, or sockets.
  enum class Streams { pipes, sockets };

  GuestProgram(const std::string& file, std::vector<std::string> args, std::vector<std::string> env,
               Streams streams = Streams::pipes);
  ~GuestProgram();

  void write(std::string_view bytes);
  void close_stdin();
  // Exactly `size` bytes of standard output.
  std::string read(std::size_t size);
  // Standard output up to its end.
  std::string read_to_end();
  int wait();
  pid_t pid() const { return child_.pid(); }

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  common::Child child_;
};

// A listening Unix socket standing in for a peer of the guest programs.
class StandInSocket {
 public:
  explicit StandInSocket(std::filesystem::path path);
  ~StandInSocket();
  // The next connection, waiting at most `seconds`; -1 when none came.
  int accept(int seconds = 10);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Blocking helpers over a connected socket.
std::string read_exactly(int fd, std::size_t size);
std::string read_until(int fd, std::string_view end);
std::string read_to_end(int fd);
void write_all(int fd, std::string_view bytes);

}  // namespace tarnel::test
