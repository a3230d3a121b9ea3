/*
 * Tests how image records from the agent are reshaped into Docker Engine API replies. It covers
 * parsing and applying list filters, the list entry shape, the short form of names on Docker's
 * registry, reference pattern matching, and how pull and tag arguments and a requested platform
 * are read. The fixture mixes lower-case and capitalised member names and includes a dangling
 * image, so each filter has something to exclude.
 */
#include "guest-agent/docker/image_shapes.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

const json images = json::array({
    {{"id", "sha256:aaa"},
     {"reference", "docker.io/library/busybox:latest"},
     {"size", 100},
     {"created", 1700000000},
     {"labels", {{"tier", "base"}}}},
    {{"Id", "sha256:bbb"}, {"Reference", "127.0.0.1:5000/shop/web:2"}, {"Size", 200}},
    {{"id", "sha256:ccc"}, {"reference", "<none>:<none>"}, {"size", 300}},
});

// Returns the Ids of the listed entries in list order, so a test compares which images passed the
// filters.
std::vector<std::string> listed_ids(std::string_view filters_text) {
  auto filters = image_filters(filters_text);
  EXPECT_TRUE(filters) << filters_text;
  std::vector<std::string> ids;
  for (const auto& entry : image_list(images, *filters)) ids.push_back(entry["Id"]);
  return ids;
}

TEST(ImageShapes, ListFiltersByDanglingReferenceAndLabel) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(listed_ids(""), (Ids{"sha256:aaa", "sha256:bbb", "sha256:ccc"}));
  EXPECT_EQ(listed_ids(R"({"dangling": ["true"]})"), (Ids{"sha256:ccc"}));
  // The map spelling with a true value counts the same as the array spelling ["true"].
  EXPECT_EQ(listed_ids(R"({"dangling": {"1": true}})"), (Ids{"sha256:ccc"}));
  EXPECT_EQ(listed_ids(R"({"dangling": ["false"]})"), (Ids{"sha256:aaa", "sha256:bbb"}));
  EXPECT_EQ(listed_ids(R"({"reference": ["busybox"]})"), (Ids{"sha256:aaa"}));
  EXPECT_EQ(listed_ids(R"({"reference": ["*/shop/*", "nothing"]})"), (Ids{"sha256:bbb"}));
  EXPECT_EQ(listed_ids(R"({"label": ["tier=base"]})"), (Ids{"sha256:aaa"}));
  // before is not a supported filter, so parsing fails instead of ignoring it.
  EXPECT_FALSE(image_filters(R"({"before": ["busybox"]})"));
}

TEST(ImageShapes, ListEntryHasDockersShape) {
  auto entries = image_list(images, *image_filters(""));
  // Fields the agent does not supply get fixed values: an empty ParentId and digest list, -1 for
  // SharedSize and Containers, and VirtualSize equal to Size. RepoTags shows the short name.
  EXPECT_EQ(entries[0], (json{{"Id", "sha256:aaa"},
                              {"ParentId", ""},
                              {"RepoTags", {"busybox:latest"}},
                              {"RepoDigests", json::array()},
                              {"Created", 1700000000},
                              {"Size", 100},
                              {"SharedSize", -1},
                              {"VirtualSize", 100},
                              {"Labels", {{"tier", "base"}}},
                              {"Containers", -1}}));
  // Capitalised members are read too; an image without labels has an empty object.
  EXPECT_EQ(entries[1]["Size"], 200);
  EXPECT_EQ(entries[1]["Labels"], json::object());
  // An image without a reference has no tags.
  EXPECT_EQ(image_list_entry({{"id", "sha256:ddd"}})["RepoTags"], json::array());
}

TEST(ImageShapes, NamesOnDockersRegistryAreShownInTheirShortForm) {
  EXPECT_EQ(familiar_name("docker.io/library/busybox:latest"), "busybox:latest");
  EXPECT_EQ(familiar_name("docker.io/user/app:1"), "user/app:1");
  // A name whose registry host is not docker.io is left whole.
  EXPECT_EQ(familiar_name("registry:5000/app:1"), "registry:5000/app:1");
  const json inspected{{"Id", "sha256:aaa"},
                       {"RepoTags", {"docker.io/library/busybox:latest"}},
                       {"RepoDigests", {"docker.io/library/busybox@sha256:bbb"}}};
  EXPECT_EQ(familiar_image(inspected), (json{{"Id", "sha256:aaa"},
                                             {"RepoTags", {"busybox:latest"}},
                                             {"RepoDigests", {"busybox@sha256:bbb"}}}));
}

TEST(ImageShapes, ReferencePatternsMatchFullAndShortNamesWithOrWithoutTag) {
  struct Case {
    const char* pattern;
    const char* reference;
    bool matches;
  };
  const Case cases[] = {
      {"busybox", "docker.io/library/busybox:latest", true},
      {"busybox:latest", "docker.io/library/busybox:latest", true},
      {"busybox:1*", "docker.io/library/busybox:latest", false},
      {"docker.io/library/busybox", "docker.io/library/busybox:latest", true},
      {"user/app", "docker.io/user/app:1", true},
      {"app", "docker.io/user/app:1", false},
      {"127.0.0.1:5000/shop/web", "127.0.0.1:5000/shop/web:2", true},
      {"127.0.0.1:5000/*", "127.0.0.1:5000/shop/web:2", false},  // as in Docker, * stops at /
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_matches(c.pattern, c.reference), c.matches)
        << c.pattern << " against " << c.reference;
  }
}

TEST(ImageShapes, PullReferenceAndPlatform) {
  EXPECT_EQ(pull_reference("busybox", ""), "busybox");
  EXPECT_EQ(pull_reference("busybox", "1.36"), "busybox:1.36");
  EXPECT_EQ(pull_reference("busybox", "sha256:abc"), "busybox@sha256:abc");
  EXPECT_EQ(tag_target("shop/web", ""), "shop/web");
  EXPECT_EQ(tag_target("shop/web", "2"), "shop/web:2");

  struct Case {
    const char* platform;
    const char* architecture;
    bool accepted;
  };
  const Case cases[] = {
      {"", "arm64", true},
      {"linux/arm64", "arm64", true},
      {"linux/arm64/v8", "arm64", true},
      {"linux/amd64", "arm64", false},
      {"linux/amd64", "amd64", true},
      {"linux/arm64", "amd64", false},
      {"linux/amd64/v8", "amd64", false},
      {"windows/amd64", "amd64", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_accepted(c.platform, c.architecture), c.accepted)
        << c.platform << " on " << c.architecture;
  }
}

}  // namespace
}  // namespace tarnel::agent::docker
