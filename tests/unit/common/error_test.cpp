#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tarnel::common {
namespace {

std::error_code os(int code) { return std::error_code(code, std::system_category()); }

TEST(Error, DiagnosticQuotesMessagesAndSpellsOutOsErrors) {
  struct Case {
    Error error;
    std::string message;
    std::string diagnostic;
  };
  const Case cases[] = {
      {Error("Daemon unavailable. \"x\""), "Daemon unavailable. \"x\"",
       R"("Daemon unavailable. \"x\"")"},
      {Error(os(ENOENT)), "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      // The file or step the error happened in stays beside the code, kind and message.
      {Error("opening key.pub", os(EACCES)), "opening key.pub: Permission denied (os error 13)",
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied", context: "opening key.pub" })"},
      // Bytes from files and peers that are not UTF-8 are replaced, not thrown about.
      {Error("syntax error; last read: '\xFF'"), "syntax error; last read: '\xFF'",
       "\"syntax error; last read: '\xEF\xBF\xBD'\""},
      {Error("reading \xC3(.json", os(ENOENT)),
       "reading \xC3(.json: No such file or directory (os error 2)",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\", context: \"reading "
       "\xEF\xBF\xBD(.json\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic) << c.message;
  }
}

}  // namespace
}  // namespace tarnel::common
