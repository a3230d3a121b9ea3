#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::test {

// The client's end of a session connection, with blocking calls that give up after 10 s so
// that a broken relay fails the test instead of hanging it.
class SessionClient {
 public:
  explicit SessionClient(int fd);
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;
  ~SessionClient();

  void send(std::string_view bytes) const;
  // Ends the client's writing; it still reads.
  void close_writing() const;
  // Up to and without the next line feed; nothing at the end of the stream.
  std::optional<std::string> line();
  // Up to and with the next "\r\n\r\n".
  std::string head();
  // Exactly `size` bytes, fewer only at the end of the stream.
  std::string bytes(std::size_t size);
  // Everything until the other end closes.
  std::string rest();

 private:
  bool fill();

  int fd_;
  std::string buffer_;
};

}  // namespace tarnel::test
