/*
 * Checks response_status, which reads the status code as the second word of a response head's
 * first line, and error_reply, which builds a whole JSON error response. The status must be a
 * decimal number from 0 to 65535, with at most one leading plus and with leading zeros allowed.
 * Words are split on spaces or tabs, and nothing past the first line is examined.
 */
#include "daemon/relay/response_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "daemon/relay/error_reply.hpp"

namespace tarnel::daemon::relay {
namespace {

// A first line of a single word reports the status missing, even when the next line begins with a
// number.
TEST(ResponseStatus, ReadsTheSecondWordOfTheFirstLine) {
  // A status, or the refusal's text.
  const std::vector<std::pair<std::string, std::variant<int, std::string>>> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tcp\r\n\r\n", 101},
      {"anything   +204\n", 204},
      {"HTTP/1.1\t65535\r\n", 65535},
      {"HTTP/1.1 0", 0},
      {"HTTP/1.1 007 x", 7},
      // Only the first line counts, even when it is not UTF-8 further on.
      {"HTTP/1.1 503 x\n\xFF", 503},
      {"HTTP/1.1 \xFF\n", "Invalid Docker response status"},
      {"HTTP/1.1\r\n200 OK\r\n", "Missing Docker response status"},
      {"", "Missing Docker response status"},
      {"HTTP/1.1 65536 x\r\n", "Invalid Docker response status"},
      {"HTTP/1.1 -1 x\r\n", "Invalid Docker response status"},
      {"HTTP/1.1 ++1 x\r\n", "Invalid Docker response status"},
      {"HTTP/1.1 + x\r\n", "Invalid Docker response status"},
      {"HTTP/1.1 2OO x\r\n", "Invalid Docker response status"},
  };
  for (const auto& [head, expected] : cases) {
    const auto outcome = response_status(head);
    if (const auto* status = std::get_if<int>(&expected)) {
      ASSERT_TRUE(outcome) << head << ": " << outcome.error().message();
      EXPECT_EQ(*outcome, *status) << head;
    } else {
      ASSERT_FALSE(outcome) << head;
      EXPECT_EQ(outcome.error().message(), std::get<std::string>(expected)) << head;
    }
  }
}

TEST(ResponseStatus, EveryCutOfAStatusLineIsHandled) {
  const std::string full = "HTTP/1.1 204 No Content\r\n\r\n";
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    const auto outcome = response_status(full.substr(0, cut));
    // Before the status is whole it is missing, then a shorter number of itself.
    if (cut <= 9) {
      ASSERT_FALSE(outcome) << cut;
      EXPECT_EQ(outcome.error().message(), "Missing Docker response status") << cut;
    } else {
      ASSERT_TRUE(outcome) << cut;
      // The word grows one digit at a time: cut 9 ends at the space, cut 10 reads 2, cut 11 reads
      // 20, and from cut 12 on the whole 204.
      EXPECT_EQ(*outcome, cut == 10 ? 2 : cut == 11 ? 20 : 204) << cut;
    }
  }
}

TEST(ErrorReply, IsACompleteJsonResponse) {
  // Content-Length counts the escaped body. {"message":" is 12 bytes, say with its space, the
  // escaped quotes, hi and \n add 12, and the closing "} adds 2, giving 26.
  EXPECT_EQ(error_reply("503 Service Unavailable", "say \"hi\"\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: 26\r\n\r\n{\"message\":\"say \\\"hi\\\"\\n\"}");
}

}  // namespace
}  // namespace tarnel::daemon::relay
