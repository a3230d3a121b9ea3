/*
 * Tests how agent volume records are reshaped into Docker's volume list and volume shape, how the
 * volume list filters apply, and how a create body becomes either agent parameters or a refusal
 * reason.
 */
#include "guest-agent/docker/volume_shapes.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

TEST(VolumeShapes, ListEntriesTakeDockersShapeAndPassTheFilters) {
  const json volumes = json::array({
      {{"name", "db-data"},
       {"mountpoint", "/var/lib/tarnel/volumes/db-data/_data"},
       {"labels", {{"app", "shop"}}},
       {"created_at", "2026-01-02T03:04:05Z"}},
      {{"name", "cache"}, {"mountpoint", "/var/lib/tarnel/volumes/cache/_data"}},
  });
  auto all = volume_list(volumes, *volume_filters(""));
  // The list reply is an object holding Volumes and an empty Warnings array, not a bare array.
  EXPECT_EQ(all["Warnings"], json::array());
  ASSERT_EQ(all["Volumes"].size(), 2u);
  EXPECT_EQ(all["Volumes"][0], (json{{"Name", "db-data"},
                                     {"Driver", "local"},
                                     {"Mountpoint", "/var/lib/tarnel/volumes/db-data/_data"},
                                     {"CreatedAt", "2026-01-02T03:04:05Z"},
                                     {"Labels", {{"app", "shop"}}},
                                     {"Scope", "local"},
                                     {"Options", json::object()}}));
  // A record without created_at gets a null CreatedAt rather than losing the member.
  EXPECT_EQ(all["Volumes"][1]["CreatedAt"], nullptr);

  struct Case {
    const char* filters;
    std::vector<std::string> names;
  };
  // name matches by substring, so "data" picks db-data. Every volume is reported with the local
  // driver, so driver local keeps both and nfs keeps none.
  const Case cases[] = {
      {R"({"name": ["data"]})", {"db-data"}},
      {R"({"label": ["app=shop"]})", {"db-data"}},
      {R"({"driver": ["local"]})", {"db-data", "cache"}},
      {R"({"driver": ["nfs"]})", {}},
  };
  for (const auto& c : cases) {
    const auto listed = volume_list(volumes, *volume_filters(c.filters));
    std::vector<std::string> names;
    for (const auto& volume : listed["Volumes"]) names.push_back(volume["Name"]);
    EXPECT_EQ(names, c.names) << c.filters;
  }
  // A volume the agent already gives in Docker's shape is passed on as it is.
  const json docker_shaped{{"Name", "x"}, {"Driver", "local"}, {"Labels", nullptr}};
  EXPECT_EQ(docker_volume(docker_shaped), docker_shaped);
}

TEST(VolumeShapes, CreateNamesUnnamedVolumesAndRefusesOtherDrivers) {
  // The local driver is accepted and left out of the parameters. refused is empty on success and
  // otherwise holds the reason.
  auto named = volume_create({{"Name", "db"}, {"Labels", {{"app", "shop"}}}, {"Driver", "local"}});
  EXPECT_EQ(named.refused, "");
  EXPECT_EQ(named.params, (json{{"name", "db"}, {"labels", {{"app", "shop"}}}}));

  auto unnamed = volume_create({{"DriverOpts", json::object()}, {"Labels", nullptr}});
  EXPECT_EQ(unnamed.refused, "");
  // A body without a Name gets a generated name: a fixed prefix and 32 hex digits, different on
  // each call as the next check shows.
  EXPECT_TRUE(std::regex_match(unnamed.params["name"].get<std::string>(),
                               std::regex("tarnel-[0-9a-f]{32}")))
      << unnamed.params;
  EXPECT_NE(volume_create({}).params["name"], unnamed.params["name"]);

  EXPECT_EQ(volume_create({{"Driver", "nfs"}}).refused, "volume driver nfs");
  // A non-empty DriverOpts is refused even with the default driver, while an empty object passes.
  EXPECT_EQ(volume_create({{"DriverOpts", {{"type", "tmpfs"}}}}).refused, "volume driver options");
}

}  // namespace
}  // namespace tarnel::agent::docker
