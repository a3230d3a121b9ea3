/*
 * Thin lstat wrappers. A failure is reported through EXPECT_EQ, so the test goes on with a zeroed
 * struct stat and zero results.
 */
#include "tests/support/file_status.hpp"

#include <gtest/gtest.h>

namespace tarnel::test {

struct stat file_status(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

unsigned file_mode(const std::filesystem::path& path) { return file_status(path).st_mode & 07777; }

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  // st_blocks counts 512-byte units whatever the filesystem's block size.
  return static_cast<std::uint64_t>(file_status(path).st_blocks) * 512;
}

}  // namespace tarnel::test
