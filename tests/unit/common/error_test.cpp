#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tarnel::common {
namespace {

TEST(Error, DiagnosticQuotesMessagesAndSpellsOutOsErrors) {
  EXPECT_EQ(Error("Daemon unavailable. \"x\"").diagnostic(), R"("Daemon unavailable. \"x\"")");

  const Error not_found(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(not_found.diagnostic(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(not_found.message(), "No such file or directory (os error 2)");

  const Error denied("opening key.pub", std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(denied.message(), "opening key.pub: Permission denied (os error 13)");
  EXPECT_EQ(denied.diagnostic(),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
}

}  // namespace
}  // namespace tarnel::common
