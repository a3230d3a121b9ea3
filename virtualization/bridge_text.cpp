/*
 * Text helpers for backends: checking and repairing UTF-8 through an iconv UTF-8-to-UTF-8
 * converter, joining a framework error's description with its reason, and copying a message into a
 * caller's C buffer.
 */
#include "virtualization/bridge_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace tarnel::vz {
namespace {

// Converts UTF-8 to UTF-8 through iconv, which stops at every invalid or cut-off sequence;
// `on_invalid` decides what stands in its place. Returns false when any was found.
template <class OnInvalid>
bool convert(std::string_view bytes, std::string* out, OnInvalid on_invalid) {
  iconv_t converter = iconv_open("UTF-8", "UTF-8");
  // If the converter cannot be opened, is_utf8 answers false and utf8_replacing_invalid returns an
  // empty string.
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  bool clean = true;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char chunk[256];
    char* chunk_end = chunk;
    std::size_t chunk_left = sizeof chunk;
    std::size_t done = iconv(converter, &in, &in_left, &chunk_end, &chunk_left);
    if (out != nullptr) out->append(chunk, chunk_end);
    // E2BIG only means the 256-byte chunk filled, and the loop goes on. Any other failure stops
    // iconv at the bad byte: "disk \xff gone" appends "disk ", the handler runs, the byte is
    // skipped, and " gone" follows.
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      clean = false;
      if (!on_invalid(out)) break;
      ++in;
      --in_left;
    }
  }
  iconv_close(converter);
  return clean;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  // The handler stops at the first bad sequence, because only whether one exists matters.
  return convert(bytes, nullptr, [](std::string*) { return false; });
}

std::string utf8_replacing_invalid(std::string_view bytes) {
  std::string out;
  convert(bytes, &out, [](std::string* text) {
    *text += "\xEF\xBF\xBD";
    return true;
  });
  return out;
}

std::string with_reason(std::string description, std::string_view reason) {
  // A reason the description already contains is dropped: "failed to start." inside "The virtual
  // machine failed to start." leaves the description as it is.
  if (reason.empty() || description.find(reason) != std::string::npos) return description;
  return description + " " + std::string(reason);
}

void write_message(char* buffer, std::size_t size, const std::string& text) {
  // snprintf cuts the text to size-1 bytes and always NUL-terminates it.
  if (size > 0) std::snprintf(buffer, size, "%s", text.c_str());
}

}  // namespace tarnel::vz
