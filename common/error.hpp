#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace tarnel::common {

// The error value every fallible operation returns. Most errors are a message meant for the
// user; errors that come straight from the operating system keep their code so that the daemon
// can show code, kind and system text together.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::error_code os_error);
  // An OS error with context in front of the system's text ("reading key.pub: ...").
  Error(std::string context, std::error_code os_error);

  // The errno value of the last failed system call.
  static Error last_os_error();
  static Error last_os_error(std::string context);

  // What users see after "tarnel: " and what travels in protocol error messages.
  const std::string& message() const { return message_; }
  // Present when the error came from the operating system.
  const std::error_code& os_error() const { return os_error_; }

  // The daemon's "Error: " form: a message-only error as a quoted string, an OS error as
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }, followed by
  // context: "reading key.pub" when the error names the file or step it happened in. Bytes
  // that are not UTF-8 are shown as replacement characters.
  std::string diagnostic() const;

 private:
  std::string message_;
  std::string context_;
  std::error_code os_error_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}

}  // namespace tarnel::common
