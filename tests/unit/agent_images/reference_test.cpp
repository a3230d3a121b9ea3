/*
 * Checks image reference parsing together with two related helpers. Parsing expands short names to
 * full registry/repository:tag form and refuses malformed or oversized references. One helper
 * recognises loopback registry hosts, which may use plain HTTP. The other reads RFC 3339
 * timestamps into Unix seconds.
 */
#include "guest-agent/images/reference.hpp"

#include <gtest/gtest.h>

#include "guest-agent/images/registry_client.hpp"
#include "guest-agent/images/stored_image.hpp"

namespace tarnel::agent::images {
namespace {

TEST(Reference, NormalisesTheWayDockerDoes) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // name is the fully expanded form. object is what the registry is asked for: the tag, or the
  // digest whenever one is present.
  struct Case {
    std::string text;
    std::string name;
    std::string object;
  };
  // Bare names gain docker.io and library/, while user/app gains only docker.io. index.docker.io
  // folds into docker.io. A first segment with a port, or named localhost, is kept as the
  // registry. When a reference has both a tag and a digest, the digest is the object.
  const std::vector<Case> cases{
      {"busybox", "docker.io/library/busybox:latest", "latest"},
      {"busybox:1.36", "docker.io/library/busybox:1.36", "1.36"},
      {"user/app", "docker.io/user/app:latest", "latest"},
      {"index.docker.io/library/busybox", "docker.io/library/busybox:latest", "latest"},
      {"127.0.0.1:5000/tests/busybox:1", "127.0.0.1:5000/tests/busybox:1", "1"},
      {"localhost/app", "localhost/app:latest", "latest"},
      {"busybox@" + digest, "docker.io/library/busybox@" + digest, digest},
      {"ghcr.io/a/b:v1@" + digest, "ghcr.io/a/b:v1@" + digest, digest},
  };
  for (const auto& c : cases) {
    auto parsed = parse_reference(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->name(), c.name) << c.text;
    EXPECT_EQ(parsed->object(), c.object) << c.text;
  }
}

// Each of these is refused with the same message: empty text, uppercase, an empty tag, a short
// digest, a space, a URL scheme, a dot-dot segment, a 129-character tag and a 1025-character
// reference.
TEST(Reference, RefusesWhatDockerRefuses) {
  for (const std::string& text : std::vector<std::string>{
           "", "Busybox", "busybox:", "busybox@sha256:abc", "a b", "http://registry/x", "x/../y",
           "busybox:" + std::string(129, 't'), std::string(1025, 'a'),
           // Refused at once: a pattern that backtracks would take hours over these.
           std::string(40, 'a') + "B", "tests/" + std::string(40, 'b') + "-!"}) {
    auto parsed = parse_reference(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "invalid image reference");
  }
}

// Hosts are compared as whole names. Any 127.x address, localhost and [::1] pass, with or without
// a port. Other private addresses, 128.x, and names that merely start with a loopback name fail.
TEST(Reference, OnlyLoopbackRegistriesArePlainHttp) {
  for (const char* host :
       {"localhost", "localhost:5000", "127.0.0.1:5000", "127.1.2.3", "[::1]:5000"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"registry-1.docker.io", "10.0.0.1:5000", "128.0.0.1",
                           "localhost.evil.com", "[::2]:5000", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// Every accepted form yields the same instant. Fractional seconds are dropped, and a +02:00 offset
// is subtracted, so 05:04:05+02:00 equals 03:04:05Z. A space in place of T and a dot without
// digits are both refused.
TEST(Reference, ReadsRfc3339Times) {
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05Z"), 1704164645);
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05.123456789Z"), 1704164645);
  EXPECT_EQ(parse_rfc3339("2024-01-02T05:04:05+02:00"), 1704164645);
  EXPECT_EQ(parse_rfc3339("2024-01-02 03:04:05"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05.Z"), std::nullopt);
  // An image configuration is outside input: a fraction of any length is read without
  // recursing once per digit.
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05." + std::string(200'000, '1') + "Z"), 1704164645);
}

}  // namespace
}  // namespace tarnel::agent::images
