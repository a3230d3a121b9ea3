#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::vz {

// Backends write their messages as bytes; a path or message that is not UTF-8 must not reach
// the daemon's JSON. Both answers come from the C library's converter.
bool is_utf8(std::string_view bytes);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string utf8_replacing_invalid(std::string_view bytes);

// A framework error's description followed by its reason, unless there is none or the
// description already says it.
std::string with_reason(std::string description, std::string_view reason);

// Writes `text` NUL-terminated into a caller's error buffer, cut to fit; nothing when `size` is 0.
void write_message(char* buffer, std::size_t size, const std::string& text);

}  // namespace tarnel::vz
