/*
 * Checks request_head, which parses a Docker API request head and drops every Connection header.
 * It appends one Connection: close at the end, adding Upgrade only when the request truly asks for
 * one, and recognises container start and restart requests by their decoded path. decode_target is
 * checked on its own, and pin_start rewrites a recognised request to address a given container id.
 * Each case pairs an input with its rewritten head and recognised container, or with a fixed
 * refusal text.
 */
#include "daemon/relay/request_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::daemon::relay {
namespace {

struct HeadCase {
  std::string input;
  // The rewritten head, or the error text when `fails`.
  std::string expected;
  // Unset for requests that are not recognised; an empty string is a recognised request with an
  // empty name, as containers//start shows.
  std::optional<std::string> start_target = std::nullopt;
  bool fails = false;
};

// An upgrade is kept only when an Upgrade header, named exactly that in any case, has a non-blank
// value and the Connection headers hold the token upgrade. A start or restart is a POST, method in
// capitals, whose path is /containers/NAME/start or /restart with no trailing slash. That path may
// sit behind a version segment such as v, v1 or v1.43 but not vx, and absolute form and escaped
// names are accepted.
TEST(RequestHead, RewritesAndRecognises) {
  const std::vector<HeadCase> cases = {
      {"GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n",
       "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"},
      // Every connection header goes, whatever its case; other values keep their spacing.
      {"GET /info HTTP/1.0\r\nconnection: keep-alive\r\nX-A:  two  \r\nConnection: x\r\n\r\n",
       "GET /info HTTP/1.0\r\nX-A:  two  \r\nConnection: close\r\n\r\n"},
      {"POST /v1.43/containers/7/attach HTTP/1.1\r\nUpgrade: tcp\r\nConnection: keep-alive, "
       "Upgrade\r\n\r\n",
       "POST /v1.43/containers/7/attach HTTP/1.1\r\nUpgrade: tcp\r\nConnection: close, "
       "Upgrade\r\n\r\n"},
      {"POST /exec HTTP/1.1\r\nUPGRADE:  h2c \r\nCONNECTION: UPGRADE\r\n\r\n",
       "POST /exec HTTP/1.1\r\nUPGRADE:  h2c \r\nConnection: close, Upgrade\r\n\r\n"},
      // An empty upgrade value, or one without the connection option, asks for nothing.
      {"POST /a HTTP/1.1\r\nUpgrade:  \r\nConnection: Upgrade\r\n\r\n",
       "POST /a HTTP/1.1\r\nUpgrade:  \r\nConnection: close\r\n\r\n"},
      {"POST /a HTTP/1.1\r\nUpgrade: tcp\r\nConnection: upgrades\r\n\r\n",
       "POST /a HTTP/1.1\r\nUpgrade: tcp\r\nConnection: close\r\n\r\n"},
      {"POST /a HTTP/1.1\r\nX-Upgrade: tcp\r\nConnection: upgrade\r\n\r\n",
       "POST /a HTTP/1.1\r\nX-Upgrade: tcp\r\nConnection: close\r\n\r\n"},
      // Start and restart requests, with and without a version, in absolute form, escaped.
      {"POST /v1.44/containers/web/start?t=5 HTTP/1.1\r\n\r\n",
       "POST /v1.44/containers/web/start?t=5 HTTP/1.1\r\nConnection: close\r\n\r\n", "web"},
      {"POST /containers/web/restart HTTP/1.1\r\n\r\n",
       "POST /containers/web/restart HTTP/1.1\r\nConnection: close\r\n\r\n", "web"},
      {"POST //v1/containers/ab%2Dc/start HTTP/1.1\r\n\r\n",
       "POST //v1/containers/ab%2Dc/start HTTP/1.1\r\nConnection: close\r\n\r\n", "ab-c"},
      {"POST /v/containers//start HTTP/1.1\r\n\r\n",
       "POST /v/containers//start HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"POST http://docker/v1.43/containers/web/start HTTP/1.1\r\n\r\n",
       "POST http://docker/v1.43/containers/web/start HTTP/1.1\r\nConnection: close\r\n\r\n",
       "web"},
      {"POST /containers/%C3%A9/start HTTP/1.1\r\n\r\n",
       "POST /containers/%C3%A9/start HTTP/1.1\r\nConnection: close\r\n\r\n", "\xC3\xA9"},
      // Not intercepted.
      {"POST /containers/web/start/ HTTP/1.1\r\n\r\n",
       "POST /containers/web/start/ HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"post /containers/web/start HTTP/1.1\r\n\r\n",
       "post /containers/web/start HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"GET /containers/web/start HTTP/1.1\r\n\r\n",
       "GET /containers/web/start HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"POST /containers/web/unpause HTTP/1.1\r\n\r\n",
       "POST /containers/web/unpause HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"POST /vx/containers/web/start HTTP/1.1\r\n\r\n",
       "POST /vx/containers/web/start HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"POST https://docker HTTP/1.1\r\n\r\n",
       "POST https://docker HTTP/1.1\r\nConnection: close\r\n\r\n"},
      // Refusals.
      {"GET /\xFF HTTP/1.1\r\n\r\n", "Invalid Docker HTTP headers", std::nullopt, true},
      {"GET / HTTP/1.1", "Missing Docker HTTP request", std::nullopt, true},
      {"\r\n\r\n", "Invalid Docker HTTP request", std::nullopt, true},
      {"GET / HTTP/2\r\n\r\n", "Invalid Docker HTTP request", std::nullopt, true},
      {"GET  /  HTTP/1.1 x\r\n\r\n", "Invalid Docker HTTP request", std::nullopt, true},
      {"GET /a%2 HTTP/1.1\r\n\r\n", "Invalid escaped Docker request path", std::nullopt, true},
      {"GET /a%zz HTTP/1.1\r\n\r\n", "Invalid escaped Docker request path", std::nullopt, true},
      {"GET /a%FF HTTP/1.1\r\n\r\n", "Invalid Docker request path", std::nullopt, true},
      {"GET / HTTP/1.1\r\nHost docker\r\n\r\n", "Invalid Docker HTTP header", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto outcome = request_head(c.input);
    if (c.fails) {
      ASSERT_FALSE(outcome) << c.input;
      EXPECT_EQ(outcome.error().message(), c.expected) << c.input;
      continue;
    }
    ASSERT_TRUE(outcome) << c.input << ": " << outcome.error().message();
    EXPECT_EQ(outcome->head, c.expected) << c.input;
    EXPECT_EQ(outcome->start_target, c.start_target) << c.input;
  }
}

TEST(RequestHead, DecodesTargets) {
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {"/a?b=%zz", "/a"}, {"/%2b%2B", "/++"},       {"/%+F", "/\x0F"},
      {"/a+b", "/a+b"},   {"http://host", ""},      {"https://h:1/x?y", "/x"},
      {"%41", "A"},       {"/%C3%A9", "/\xC3\xA9"}, {"HTTP://host/x", "HTTP://host/x"},
  };
  for (const auto& [target, path] : decoded) {
    const auto outcome = decode_target(target);
    ASSERT_TRUE(outcome) << target << ": " << outcome.error().message();
    EXPECT_EQ(*outcome, path) << target;
  }
  // An escape that is too short, signed, or followed by a non-ASCII byte gets the one refusal.
  for (const std::string target : {"/%", "/%4", "/%-1", "/%++1", "/%\xC3\xA9"}) {
    const auto outcome = decode_target(target);
    ASSERT_FALSE(outcome) << target;
    EXPECT_EQ(outcome.error().message(), "Invalid escaped Docker request path") << target;
  }
}

// pin_start replaces the path, dropping any version segment and absolute-form host, with
// /containers/ID/ and the original action. It keeps the query exactly as sent and sets
// start_target to the id.
TEST(RequestHead, PinsStartsToTheCanonicalId) {
  auto start =
      request_head("POST /v1.43/containers/w%65b/start?t=5&x=%41 HTTP/1.1\r\nHost: docker\r\n\r\n");
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->pin_start("c0ffee_1.2-3"));
  EXPECT_EQ(start->head,
            "POST /containers/c0ffee_1.2-3/start?t=5&x=%41 HTTP/1.1\r\nHost: docker\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(start->start_target, "c0ffee_1.2-3");

  auto restart = request_head("POST http://h/containers/web/restart HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(restart);
  ASSERT_TRUE(restart->pin_start("abc"));
  EXPECT_EQ(restart->head, "POST /containers/abc/restart HTTP/1.0\r\nConnection: close\r\n\r\n");

  // Heads built by hand show that pin_start reads the head itself. A missing target, a path
  // without action, an action other than start or restart, a bad HTTP version and a bad escape
  // each give their own message.
  const std::vector<std::pair<RequestHead, std::string>> refused = {
      {{"POST /containers/web/start HTTP/1.1\r\n\r\n", std::nullopt},
       "Invalid canonical Docker start target"},
      {{"POST / HTTP/1.1\r\n\r\n", "web"}, "Missing Docker start action"},
      {{"POST /containers/web/stop HTTP/1.1\r\n\r\n", "web"}, "Invalid Docker start action"},
      {{"POST /containers/web/start HTTP/9\r\n\r\n", "web"}, "Invalid Docker HTTP request"},
      {{"POST /a%zz HTTP/1.1\r\n\r\n", "web"}, "Invalid escaped Docker request path"},
  };
  for (auto [head, message] : refused) {
    const auto outcome = head.pin_start("abc");
    ASSERT_FALSE(outcome) << head.head;
    EXPECT_EQ(outcome.error().message(), message) << head.head;
  }
  // The id must be non-empty, with no slash, space or non-ASCII byte; the id accepted above shows
  // that letters, digits, underscore, dot and dash pass.
  for (const std::string id : {"", "a/b", "a b", "\xC3\xA9"}) {
    auto head = *request_head("POST /containers/web/start HTTP/1.1\r\n\r\n");
    const auto outcome = head.pin_start(id);
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error().message(), "Invalid canonical Docker start target");
  }
}

// Whatever prefix of a head arrives, the answer is a rewritten head or one of the fixed
// refusals, never anything else.
TEST(RequestHead, EveryCutOfAHeadIsHandled) {
  // One head that is both a start of an escaped name and an upgrade request.
  const std::string full =
      "POST /v1.43/containers/%C3%A9/start?t=1 HTTP/1.1\r\nHost: docker\r\nUpgrade: tcp\r\n"
      "Connection: Upgrade\r\n\r\n";
  const std::vector<std::string> refusals = {
      "Invalid Docker HTTP headers", "Missing Docker HTTP request",
      "Invalid Docker HTTP request", "Invalid escaped Docker request path",
      "Invalid Docker request path", "Invalid Docker HTTP header"};
  // Cuts range from empty to whole. A cut that succeeds holds its request line, so it still names
  // the decoded container, and its head ends with a blank line even when the input was cut short.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    const auto outcome = request_head(full.substr(0, cut));
    if (!outcome) {
      EXPECT_NE(std::ranges::find(refusals, outcome.error().message()), refusals.end())
          << cut << ": " << outcome.error().message();
      continue;
    }
    EXPECT_TRUE(outcome->head.ends_with("\r\n\r\n")) << cut;
    EXPECT_EQ(outcome->start_target, "\xC3\xA9") << cut;
  }
  // The whole head asks for the upgrade.
  EXPECT_TRUE(request_head(full)->head.ends_with("Connection: close, Upgrade\r\n\r\n"));
}

}  // namespace
}  // namespace tarnel::daemon::relay
