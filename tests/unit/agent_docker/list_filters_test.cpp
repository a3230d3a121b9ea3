/*
 * Tests ListFilters, the parser used for list filters. It accepts the filters JSON either as an
 * object of string arrays or as an object of value-to-boolean maps, refuses keys outside the given
 * known list, and then answers per-key "any value matches" and "all labels match" queries.
 */
#include "guest-agent/docker/list_filters.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// These are the keys this test allows. Any other key makes parse fail with an unsupported filter
// error.
constexpr std::array<std::string_view, 2> known{"label", "name"};

TEST(ListFilters, ReadsBothSpellingsAndRefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string error;  // empty when the text is accepted
  };
  const Case cases[] = {
      {"", ""},
      {R"({"name": ["web", "db"]})", ""},
      {R"({"name": {"web": true, "db": true}})", ""},
      {"{", "invalid filters JSON"},
      {R"(["name"])", "invalid filters JSON"},
      {R"({"name": "web"})", "invalid filter values"},
      {R"({"name": [1]})", "invalid filter values"},
      {R"({"name": {"web": "yes"}})", "invalid filter values"},
      {R"({"color": ["red"]})", "unsupported filter \"color\""},
  };
  for (const auto& c : cases) {
    auto parsed = ListFilters::parse(c.text, known);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
  }
}

TEST(ListFilters, OneValueOfAKeyIsEnoughButEveryLabelMustMatch) {
  auto filters = ListFilters::parse(
      R"({"name": {"web": true, "db": true, "off": false}, "label": ["app", "tier=front"]})",
      known);
  ASSERT_TRUE(filters);
  const auto is = [](std::string want) {
    return [want](const std::string& value) { return value == want; };
  };
  EXPECT_TRUE(filters->any("name", is("db")));
  EXPECT_FALSE(filters->any("name", is("off")));  // false in the CLI's spelling means not given
  EXPECT_TRUE(filters->any("image", is("anything")));  // a key not given passes
  EXPECT_TRUE(filters->labels(json{{"app", "shop"}, {"tier", "front"}}));
  EXPECT_FALSE(filters->labels(json{{"app", "shop"}, {"tier", "back"}}));
  // A label given without "=", such as app, only requires the key to exist, while tier=front also
  // requires the value. So a record missing app fails, and one with tier back fails.
  EXPECT_FALSE(filters->labels(json{{"tier", "front"}}));
  EXPECT_FALSE(filters->labels(nullptr));
  // With no label filter given, even null labels pass.
  EXPECT_TRUE(ListFilters::parse("", known)->labels(nullptr));
}

}  // namespace
}  // namespace tarnel::agent::docker
