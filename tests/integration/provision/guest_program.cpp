/*
 * Copies a program from the source tree's guest/ directory into its own TempDir and spawns it with
 * piped stdin and stdout, either directly or under socat so that the program sees sockets. write,
 * read and read_to_end are blocking Asio calls on those pipes, and wait runs the io_context to
 * reap the child. The members must be built in the order dir_, io_, child_, because the
 * constructor copies into dir_ and spawns on io_. StandInSocket binds and listens on a Unix path
 * and unlinks it when destroyed; the free helpers do blocking byte I/O on raw descriptors.
 */
#include "tests/integration/provision/guest_program.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;

common::Child spawn(boost::asio::io_context& io, const fs::path& program,
                    std::vector<std::string> args, std::vector<std::string> env,
                    GuestProgram::Streams streams) {
  args.insert(args.begin(), program.string());
  if (streams == GuestProgram::Streams::sockets) {
    // socat gives the program it runs a socket pair for its standard streams and joins them
    // to its own pipes. After an end in one direction it ends half a second later: a test
    // half-closes only once the rest is under way.
    std::string command = "EXEC:" + args.front();
    for (const auto& word : std::span(args).subspan(1)) command += " " + word;
    args = {"/usr/bin/socat", "-", command};
  }
  common::SpawnOptions options;
  options.argv = std::move(args);
  options.env = std::move(env);
  options.pipe_stdin = options.pipe_stdout = true;
  auto child = common::Child::spawn(io.get_executor(), options);
  if (!child)
    throw std::runtime_error("spawning " + program.string() + ": " + child.error().message());
  return std::move(*child);
}

fs::path copy_program(const TempDir& dir, const std::string& file) {
  fs::path target = dir / file;
  // copy_file throws if the target exists; each GuestProgram copies into its own fresh directory.
  fs::copy_file(fs::path(TARNEL_SOURCE_DIR) / "guest" / file, target);
  return target;
}

}  // namespace

GuestProgram::GuestProgram(const std::string& file, std::vector<std::string> args,
                           std::vector<std::string> env, Streams streams)
    : child_(spawn(io_, copy_program(dir_, file), std::move(args), std::move(env), streams)) {}

GuestProgram::~GuestProgram() = default;

void GuestProgram::write(std::string_view bytes) {
  boost::asio::write(child_.stdin_pipe(), boost::asio::buffer(bytes.data(), bytes.size()));
}

void GuestProgram::close_stdin() { child_.stdin_pipe().close(); }

// asio::read blocks until the buffer is full and throws if stdout ends first.
std::string GuestProgram::read(std::size_t size) {
  std::string bytes(size, '\0');
  boost::asio::read(child_.stdout_pipe(), boost::asio::buffer(bytes));
  return bytes;
}

std::string GuestProgram::read_to_end() {
  std::string bytes;
  boost::system::error_code ended;
  // The error code absorbs end of file, along with any other read error, so whatever arrived is
  // returned.
  boost::asio::read(child_.stdout_pipe(), boost::asio::dynamic_buffer(bytes), ended);
  return bytes;
}

int GuestProgram::wait() {
  auto status = boost::asio::co_spawn(io_, child_.wait(), boost::asio::use_future);
  // restart is needed because the io_context stops once it runs out of work, as after an earlier
  // wait.
  io_.restart();
  io_.run();
  auto result = status.get();
  if (!result) throw std::runtime_error(result.error().message());
  return *result;
}

StandInSocket::StandInSocket(fs::path path) : path_(std::move(path)) {
  // SOCK_CLOEXEC keeps programs spawned later from inheriting the listener.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 8) != 0) {
    throw std::system_error(errno, std::system_category(), "listening on " + path_.string());
  }
}

StandInSocket::~StandInSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

int StandInSocket::accept(int seconds) {
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  // Returns -1 on timeout or on poll failure.
  if (::poll(&ready, 1, seconds * 1000) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string read_exactly(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes.data() + done, size - done);
    // On end of stream or error, the string is cut to the bytes actually read.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string read_until(int fd, std::string_view end) {
  std::string bytes;
  char c;
  while (!bytes.ends_with(end) && ::read(fd, &c, 1) == 1) bytes += c;
  return bytes;
}

std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A failed or zero-length write throws instead of looping forever.
    if (n <= 0) throw std::system_error(errno, std::system_category(), "write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarnel::test
