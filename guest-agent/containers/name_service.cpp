/*
 * Derives a container's name service from the guest's own state: a resolv.conf text that suits a
 * container, and the host's address, taken as the gateway of the guest's default route. The two
 * parsers take file text as input. The guest_ functions read /etc/resolv.conf and /proc/net/route,
 * capped at 64 KiB, and pass the parsers empty text when a file cannot be read.
 */
#include "guest-agent/containers/name_service.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "common/durable_file.hpp"

namespace tarnel::agent {

namespace {

// Both files are a few lines; /proc's report no size of their own.
constexpr std::size_t max_file_bytes = 64 * 1024;

std::vector<std::string_view> resolver_fields_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    // On the last word find_first_of returns npos, and min clamps it to the line's end so substr
    // takes the rest.
    const auto end = std::min(line.find_first_of(" \t", begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// Compares the text only: any 127.x address, or exactly "::1".
bool on_loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1";
}

}  // namespace

std::string container_resolv_conf(std::string_view guest_resolv_conf) {
  std::string kept;
  bool has_nameserver = false;
  std::size_t at = 0;
  while (at < guest_resolv_conf.size()) {
    auto end = guest_resolv_conf.find('\n', at);
    if (end == std::string_view::npos) end = guest_resolv_conf.size();
    const auto line = guest_resolv_conf.substr(at, end - at);
    // Steps past the newline; for a last line without one, at becomes size()+1 and ends the loop,
    // yet every kept line is written with a trailing '\n'.
    at = end + 1;
    const auto words = resolver_fields_of(line);
    if (words.size() >= 2 && words[0] == "nameserver") {
      // Skips the append, so a loopback nameserver line is dropped whole rather than counted.
      if (on_loopback(words[1])) continue;
      has_nameserver = true;
    }
    kept.append(line).push_back('\n');
  }
  // Empty or unreadable input also ends here, giving just these two lines.
  if (!has_nameserver) kept += "nameserver 8.8.8.8\nnameserver 8.8.4.4\n";
  return kept;
}

std::optional<std::string> default_gateway(std::string_view proc_net_route) {
  // at always points at the newline before the next line, so the header is skipped; text with no
  // newline at all finds nothing.
  std::size_t at = proc_net_route.find('\n');  // the header line
  while (at != std::string_view::npos && at < proc_net_route.size()) {
    auto end = proc_net_route.find('\n', at + 1);
    if (end == std::string_view::npos) end = proc_net_route.size();
    // Takes the text between this newline and the next; an empty trailing line yields no words and
    // is skipped by the size check.
    const auto words = resolver_fields_of(proc_net_route.substr(at + 1, end - at - 1));
    at = end;
    // Iface Destination Gateway Flags ...; addresses in hex, in the host's byte order.
    if (words.size() < 3 || words[1] != "00000000") continue;
    std::uint32_t gateway = 0;
    const auto [rest, error] =
        std::from_chars(words[2].data(), words[2].data() + words[2].size(), gateway, 16);
    // Trailing characters after the hex digits reject the line, and a zero gateway marks a route
    // without one.
    if (error != std::errc() || rest != words[2].data() + words[2].size() || gateway == 0) {
      continue;
    }
    // The parsed value goes into in_addr unchanged: on a little-endian guest "0100A8C0" gives
    // 192.168.0.1.
    in_addr address{gateway};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
    return std::string(text);
  }
  return std::nullopt;
}

std::string guest_resolv_conf() {
  return common::read_file("/etc/resolv.conf", max_file_bytes).value_or("");
}

std::optional<std::string> guest_default_gateway() {
  return default_gateway(common::read_file("/proc/net/route", max_file_bytes).value_or(""));
}

}  // namespace tarnel::agent
