// Docker request heads of any bytes: a refusal with one of the fixed texts, or a head that
// closes the connection after one exchange; a start target can always be pinned to an id.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "daemon/relay/request_head.hpp"
#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto head = tarnel::daemon::relay::request_head(input);
  if (!head) {
    static constexpr std::array<std::string_view, 6> refusals = {
        "Invalid Docker HTTP headers", "Missing Docker HTTP request",
        "Invalid Docker HTTP request", "Invalid escaped Docker request path",
        "Invalid Docker request path", "Invalid Docker HTTP header"};
    check(std::ranges::find(refusals, head.error().message()) != refusals.end());
    return 0;
  }
  check(head->head.ends_with("Connection: close\r\n\r\n") ||
        head->head.ends_with("Connection: close, Upgrade\r\n\r\n"));
  // Exactly one connection header: the one the host wrote.
  std::size_t lines = 0;
  for (std::size_t at = head->head.find("\r\n"); at != std::string::npos;
       at = head->head.find("\r\n", at + 2)) {
    const auto line = std::string_view(head->head).substr(at + 2, 11);
    lines += line.size() == 11 &&
             std::ranges::equal(line, std::string_view("connection:"), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
  }
  check(lines == 1);
  if (head->start_target) {
    check(head->pin_start("c0ffee").has_value());
    check(head->head.starts_with("POST /containers/c0ffee/"));
    check(head->start_target == "c0ffee");
  }
  return 0;
}
