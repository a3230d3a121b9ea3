/*
 * Exercises the image manifest helpers: choosing one platform entry from an OCI index, refusing
 * digests that are not plain hex, handling members of the wrong JSON type, and deriving chain IDs
 * from layer diff IDs. The helpers digest_of and entry build the fixtures. Entries differ from one
 * another only in platform and in the repeated character of their digest, so each expectation
 * names the chosen entry by that one character.
 */
#include "guest-agent/images/manifest.hpp"

#include <gtest/gtest.h>

#include "common/sha256.hpp"

namespace tarnel::agent::images {
namespace {

using nlohmann::json;

// Repeats one character 64 times after the prefix. For example, 'c' gives "sha256:" followed by 64
// c's, so results can be told apart by a single letter.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// Builds a linux index entry. An empty variant leaves the variant member out entirely, which is
// how these tests model an entry that has no variant.
json entry(const std::string& architecture, const std::string& variant, char digest) {
  json platform{{"os", "linux"}, {"architecture", architecture}};
  if (!variant.empty()) platform["variant"] = variant;
  return {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
          {"digest", digest_of(digest)},
          {"size", 10},
          {"platform", platform}};
}

TEST(Manifest, IndexesResolveToTheOwnPlatform) {
  const auto index = json{{"manifests",
                           {entry("amd64", "", 'a'), entry("arm64", "", 'b'),
                            entry("arm64", "v8", 'c'), entry("arm", "v7", 'd')}}}
                         .dump();
  // Entries 'b' (arm64, no variant) and 'c' (arm64/v8) both match the architecture, and the
  // request naming v8 must take 'c'.
  auto arm64 = select_platform(index, {"linux", "arm64", "v8"});
  ASSERT_TRUE(arm64);
  EXPECT_EQ(arm64->digest, digest_of('c')) << "an exact variant wins";
  // An empty variant in the request matches the amd64 entry, which carries none.
  auto amd64 = select_platform(index, {"linux", "amd64", ""});
  ASSERT_TRUE(amd64);
  EXPECT_EQ(amd64->digest, digest_of('a'));
  // No entry has this architecture, so the result is an error that names only os/architecture.
  auto missing = select_platform(index, {"linux", "s390x", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "image has no variant for platform linux/s390x");
}

TEST(Manifest, RefusesDigestsThatCouldEscapeAPath) {
  // The config digest has the sha256: prefix, but its remainder holds dots and slashes, so parsing
  // must fail.
  const json manifest{{"schemaVersion", 2},
                      {"config", {{"digest", "sha256:../../etc/passwd"}, {"size", 1}}},
                      {"layers", json::array()}};
  EXPECT_FALSE(parse_manifest(manifest.dump()));
  // Diff IDs in an image config follow the same rule, and "zz" is not a valid hex digest.
  const json config{{"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:zz"}}}}};
  EXPECT_FALSE(parse_config(config.dump()));
}

TEST(Manifest, MembersOfAnUnexpectedTypeAreRefusedOrPassedOver) {
  const json config{{"digest", digest_of('c')}, {"size", 1}};
  // schemaVersion is the string "2", not the number, and is refused with the schema-version
  // message.
  auto manifest = parse_manifest(
      json{{"schemaVersion", "2"}, {"config", config}, {"layers", json::array()}}.dump());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "unsupported manifest schema version");

  // Entries whose os or architecture is not a string are skipped instead of failing the whole
  // selection. The only entry left is 'c', which has no variant, so it is chosen as a fallback for
  // the v8 request.
  auto odd_os = entry("arm64", "v8", 'a');
  odd_os["platform"]["os"] = 1;
  auto odd_architecture = entry("arm64", "v8", 'b');
  odd_architecture["platform"]["architecture"] = json::array();
  const auto index =
      json{{"manifests", {odd_os, odd_architecture, entry("arm64", "", 'c')}}}.dump();
  auto chosen = select_platform(index, {"linux", "arm64", "v8"});
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->digest, digest_of('c'));
}

// The first chain ID equals the first diff ID. Each later one is the hash of the previous chain
// ID, a space, and the next diff ID, so chain[2] depends on every layer below it.
TEST(Manifest, ChainIdsFollowContainerdsRule) {
  const std::vector<std::string> diff_ids{digest_of('1'), digest_of('2'), digest_of('3')};
  const auto chain = chain_ids(diff_ids);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], diff_ids[0]);
  EXPECT_EQ(chain[1], common::Sha256::of(diff_ids[0] + " " + diff_ids[1]));
  EXPECT_EQ(chain[2], common::Sha256::of(chain[1] + " " + diff_ids[2]));
  // Pins Sha256::of to return the same prefixed lowercase hex form as the diff IDs it is compared
  // against.
  EXPECT_EQ(common::Sha256::of(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarnel::agent::images
