/*
 * Checks a client's HTTP request head and rewrites it for the guest. request_head parses the
 * request line, decodes the target's path and splits the headers. It drops every Connection header
 * the client sent and ends the head with its own "Connection: close", adding Upgrade only when the
 * client asked for an upgrade. It also spots a POST that starts or restarts a container. pin_start
 * later parses that rewritten head again and puts a canonical id in place of the client's
 * reference.
 */
#include "daemon/relay/request_head.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"
#include "daemon/relay/text_words.hpp"

namespace tarnel::daemon::relay {

namespace {

constexpr std::string_view crlf = "\r\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Only ASCII A to Z are lowered, and other bytes compare exactly; strings of different lengths
    // are never equal.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_white_space(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.empty()) return {};
  // One view from the first word's start to the last word's end, so the white space between words
  // stays.
  return {words.front().data(), words.back().data() + words.back().size()};
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    // Empty pieces are kept: splitting "/a//b" at "/" gives "", "a", "", "b", and text without the
    // separator gives one piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two characters after a "%" as an unsigned number: two hexadecimal digits, or a "+"
// and one.
int escaped_byte(char first, char second) {
  const int low = hex_digit(second);
  if (low < 0) return -1;
  // A "+" in place of the high digit: "%+f" gives 15.
  if (first == '+') return low;
  const int high = hex_digit(first);
  // Two digits: "%2F" gives 2 * 16 + 15 = 47.
  return high < 0 ? -1 : high * 16 + low;
}

// An API version: "v" followed only by digits and dots.
bool is_api_version(std::string_view piece) {
  // A lone "v" passes too, since all_of over an empty rest is true.
  return piece.starts_with('v') && std::ranges::all_of(piece.substr(1), [](char c) {
           return (c >= '0' && c <= '9') || c == '.';
         });
}

// The reference of POST [/<version>]/containers/<reference>/(start|restart).
std::optional<std::string> start_reference(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  auto pieces = split(path, "/");
  // split returns at least one piece, so front() exists even for an empty path.
  if (is_api_version(pieces.front())) pieces.erase(pieces.begin());
  // Exactly three pieces: with a trailing slash, "containers/x/start/" has a fourth, empty piece
  // and is not a start.
  if (pieces.size() != 3 || pieces[0] != "containers") return std::nullopt;
  if (pieces[2] != "start" && pieces[2] != "restart") return std::nullopt;
  return std::string(pieces[1]);
}

struct RequestLine {
  std::string_view text;
  std::string_view method;
  std::string_view target;
  std::string_view version;
  // Everything after the line's CR LF.
  std::string_view rest;
};

common::Result<RequestLine> parse_request_line(std::string_view head,
                                               std::string_view missing_line) {
  if (!common::is_valid_utf8(head)) return common::fail("Invalid Docker HTTP headers");
  const auto end = head.find(crlf);
  // Each caller names this failure itself: request_head reports a missing request and pin_start an
  // invalid one.
  if (end == std::string_view::npos) return common::fail(std::string(missing_line));
  const auto line = head.substr(0, end);
  const auto words = split_white_space(line);
  // For example, "GET /_ping HTTP/1.1" passes, while "GET /_ping" or "GET /_ping HTTP/2" is
  // refused.
  if (words.size() != 3 || (words[2] != "HTTP/1.0" && words[2] != "HTTP/1.1"))
    return common::fail("Invalid Docker HTTP request");
  return RequestLine{line, words[0], words[1], words[2], head.substr(end + crlf.size())};
}

struct Header {
  std::string_view name;
  std::string_view value;
};

common::Result<std::vector<Header>> parse_headers(std::string_view rest) {
  std::vector<Header> headers;
  for (const auto line : split(rest, crlf)) {
    // The head's closing empty line leaves empty pieces at the end, and they are skipped.
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return common::fail("Invalid Docker HTTP header");
    // Split at the first colon, with any white space kept as sent, so the rewritten head
    // reproduces each header byte for byte.
    headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return headers;
}

bool asks_for_upgrade(const std::vector<Header>& headers) {
  const bool upgrade = std::ranges::any_of(headers, [](const Header& header) {
    return equals_ignoring_case(header.name, "upgrade") && !trim_white_space(header.value).empty();
  });
  const bool connection_upgrade = std::ranges::any_of(headers, [](const Header& header) {
    if (!equals_ignoring_case(header.name, "connection")) return false;
    return std::ranges::any_of(split(header.value, ","), [](std::string_view option) {
      return equals_ignoring_case(trim_white_space(option), "upgrade");
    });
  });
  // Both must appear: "Upgrade: tcp" with "Connection: keep-alive, Upgrade" qualifies, but an
  // Upgrade header whose value is only white space does not.
  return upgrade && connection_upgrade;
}

bool valid_canonical_id(std::string_view id) {
  // Only ASCII letters, digits, "-", "." and "_", so the id goes into the path with nothing to
  // escape.
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

common::Result<std::string> decode_target(std::string_view target) {
  std::string_view path = target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!target.starts_with(scheme)) continue;
    const auto slash = target.find('/', scheme.size());
    path = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    break;
  }
  // The query is cut before decoding, so an escaped "%3F" becomes part of the path rather than the
  // start of a query.
  path = path.substr(0, path.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '%') {
      decoded += path[at];
      continue;
    }
    // Two characters must follow "%": a "%4" at the end of the path fails.
    const int byte = at + 2 < path.size() ? escaped_byte(path[at + 1], path[at + 2]) : -1;
    if (byte < 0) return common::fail("Invalid escaped Docker request path");
    decoded += static_cast<char>(byte);
    // Together with the loop's ++at, this moves past "%" and both digits.
    at += 2;
  }
  // Checked after decoding, because escapes can form any byte.
  if (!common::is_valid_utf8(decoded)) return common::fail("Invalid Docker request path");
  return decoded;
}

common::Result<RequestHead> request_head(std::string_view bytes) {
  auto line = parse_request_line(bytes, "Missing Docker HTTP request");
  if (!line) return std::unexpected(line.error());
  auto path = decode_target(line->target);
  if (!path) return std::unexpected(path.error());
  auto headers = parse_headers(line->rest);
  if (!headers) return std::unexpected(headers.error());

  RequestHead result{.head = std::string(line->text), .start_target = {}};
  result.head += crlf;
  for (const auto& header : *headers) {
    if (equals_ignoring_case(header.name, "connection")) continue;
    result.head.append(header.name).append(":").append(header.value).append(crlf);
  }
  result.head += asks_for_upgrade(*headers) ? "Connection: close, Upgrade\r\n\r\n"
                                            : "Connection: close\r\n\r\n";
  // Uses the decoded path, so an escaped or absolute-form target is recognised as a start as well.
  result.start_target = start_reference(line->method, *path);
  return result;
}

common::Result<void> RequestHead::pin_start(std::string_view canonical_id) {
  // Only a head that request_head took for a start can be pinned.
  if (!start_target || !valid_canonical_id(canonical_id))
    return common::fail("Invalid canonical Docker start target");
  auto line = parse_request_line(head, "Invalid Docker HTTP request");
  if (!line) return std::unexpected(line.error());
  auto path = decode_target(line->target);
  if (!path) return std::unexpected(path.error());
  std::string_view action;
  // The action is the last non-empty piece, so "/v1.41/containers/web/restart" gives "restart".
  for (const auto piece : split(*path, "/")) {
    if (!piece.empty()) action = piece;
  }
  if (action.empty()) return common::fail("Missing Docker start action");
  if (action != "start" && action != "restart") return common::fail("Invalid Docker start action");
  // The query comes from the undecoded target, so it goes on exactly as the client sent it.
  const auto query_at = line->target.find('?');
  const auto query =
      query_at == std::string_view::npos ? std::string_view() : line->target.substr(query_at);

  std::string pinned;
  // "POST /v1.41/containers/web/start?t=5 HTTP/1.1" with the id "abc" becomes "POST
  // /containers/abc/start?t=5 HTTP/1.1", and the header lines follow unchanged.
  pinned.append(line->method)
      .append(" /containers/")
      .append(canonical_id)
      .append("/")
      .append(action)
      .append(query)
      .append(" ")
      .append(line->version)
      .append(crlf)
      .append(line->rest);
  head = std::move(pinned);
  start_target = std::string(canonical_id);
  return {};
}

}  // namespace tarnel::daemon::relay
