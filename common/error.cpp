/*
 * Builds the text of Error values. An OS error becomes the system's message followed by its
 * number, with any context put in front. diagnostic() renders the daemon's Os { ... } form, naming
 * the kind from a fixed errno table and quoting text through JSON so that escapes and invalid
 * UTF-8 are handled.
 */
#include "common/error.hpp"

#include <cerrno>
#include <string_view>

#include "nlohmann/json.hpp"

namespace tarnel::common {
namespace {

// Names for the error kinds users meet; anything else is shown as Other.
std::string_view kind_name(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EWOULDBLOCK:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENOTCONN:
      return "NotConnected";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Other";
  }
}

// A JSON string literal is exactly the quoted, escaped form we want. Messages may carry bytes
// from files and peers, so invalid UTF-8 is replaced rather than thrown about.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// "No such file or directory (os error 2)": the system text followed by the number.
Error::Error(std::error_code os_error)
    : message_(os_error.message() + " (os error " + std::to_string(os_error.value()) + ")"),
      os_error_(os_error) {}

// The context is also kept on its own, so diagnostic() can show it as a separate field.
Error::Error(std::string context, std::error_code os_error)
    : message_(context + ": " + os_error.message() + " (os error " +
               std::to_string(os_error.value()) + ")"),
      context_(std::move(context)),
      os_error_(os_error) {}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
Error Error::last_os_error() { return Error(std::error_code(errno, std::system_category())); }

Error Error::last_os_error(std::string context) {
  return Error(std::move(context), std::error_code(errno, std::system_category()));
}

std::string Error::diagnostic() const {
  // A message-only error has no code to show, so the message itself is quoted.
  if (!os_error_) return quoted(message_);
  // The message field is the system text alone: the number goes in the code field and the context
  // in its own field.
  std::string form = "Os { code: " + std::to_string(os_error_.value()) +
                     ", kind: " + std::string(kind_name(os_error_.value())) +
                     ", message: " + quoted(os_error_.message());
  // An OS error built without context has no context field at all.
  if (!context_.empty()) form += ", context: " + quoted(context_);
  return form + " }";
}

}  // namespace tarnel::common
