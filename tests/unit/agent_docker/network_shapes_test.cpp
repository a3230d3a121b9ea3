/*
 * Tests the translation between Docker Engine network requests and the agent's network calls. It
 * covers listing and filtering agent networks, filling in the Docker fields an agent network
 * lacks, turning a create body into agent parameters, and turning a connect body into an
 * attachment. Options the translation cannot honour are refused with an error that names them
 * rather than being dropped.
 */
#include "guest-agent/docker/network_shapes.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

TEST(NetworkShapes, ListPassesAgentNetworksOnAndFiltersThem) {
  const json networks = json::array({
      {{"Id", "1111"},
       {"Name", "bridge"},
       {"Driver", "bridge"},
       {"Scope", "local"},
       {"Labels", json::object()}},
      {{"Id", "2222"},
       {"Name", "shop_back"},
       {"Driver", "bridge"},
       {"Scope", "local"},
       {"Labels", {{"com.docker.compose.project", "shop"}}}},
  });
  struct Case {
    const char* filters;
    std::vector<std::string> names;
  };
  // name and id match by substring, so id "22" picks 2222, and several values of one key are
  // alternatives. Here type builtin selects the network named bridge and custom selects the other.
  const Case cases[] = {
      {"", {"bridge", "shop_back"}},
      {R"({"name": ["back"]})", {"shop_back"}},
      {R"({"id": ["22"]})", {"shop_back"}},
      {R"({"id": ["22", "11"]})", {"bridge", "shop_back"}},
      {R"({"label": ["com.docker.compose.project=shop"]})", {"shop_back"}},
      {R"({"driver": ["bridge"], "scope": ["local"]})", {"bridge", "shop_back"}},
      {R"({"driver": ["overlay"]})", {}},
      {R"({"type": ["custom"]})", {"shop_back"}},
      {R"({"type": ["builtin"]})", {"bridge"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& network : network_list(networks, *network_filters(c.filters))) {
      names.push_back(network["Name"]);
    }
    EXPECT_EQ(names, c.names) << c.filters;
  }
  // A network already in Docker's shape is passed on unchanged.
  EXPECT_EQ(network_list(networks, *network_filters(""))[1], networks[1]);
  EXPECT_FALSE(network_filters(R"({"dangling": ["true"]})"));
}

TEST(NetworkShapes, AgentNetworksWithoutDockerNamesAreShapedLikeDockers) {
  // An agent record with lower-case name, id and subnets gets Docker's field names, and its
  // subnets are wrapped into an IPAM block with the default driver. The remaining flags get the
  // fixed values checked below.
  const json shaped = docker_network(
      {{"name", "back"}, {"id", "abc"}, {"subnets", json::array({{{"Subnet", "10.89.1.0/24"}}})}});
  EXPECT_EQ(shaped["Name"], "back");
  EXPECT_EQ(shaped["Id"], "abc");
  EXPECT_EQ(shaped["IPAM"], (json{{"Driver", "default"},
                                  {"Options", json::object()},
                                  {"Config", json::array({{{"Subnet", "10.89.1.0/24"}}})}}));
  EXPECT_EQ(shaped["ConfigFrom"], (json{{"Network", ""}}));
  for (const char* member : {"EnableIPv6", "Internal", "Ingress", "ConfigOnly"}) {
    EXPECT_EQ(shaped[member], false) << member;
  }
  EXPECT_EQ(shaped["Attachable"], true);
  EXPECT_EQ(shaped["Containers"], json::object());
}

TEST(NetworkShapes, CreateTakesNameAndLabelsAndRefusesWhatItCannotMake) {
  // What the Docker CLI sends for `docker network create --label app=shop back`.
  const json cli_body{
      {"Name", "back"},
      {"CheckDuplicate", true},
      {"Driver", "bridge"},
      {"Scope", ""},
      {"EnableIPv6", false},
      {"Internal", false},
      {"Attachable", false},
      {"Ingress", false},
      {"ConfigOnly", false},
      {"ConfigFrom", nullptr},
      {"IPAM", {{"Driver", "default"}, {"Options", json::object()}, {"Config", json::array()}}},
      {"Options", json::object()},
      {"Labels", {{"app", "shop"}}}};
  auto params = network_create(cli_body);
  ASSERT_TRUE(params) << params.error().message();
  // Every CLI field that holds its default value is dropped, and only the name and labels reach
  // the agent.
  EXPECT_EQ(*params, (json{{"name", "back"}, {"labels", {{"app", "shop"}}}}));

  struct Case {
    json change;
    const char* error;
  };
  // Each case changes a single field of the CLI body and expects that change alone to cause the
  // named refusal.
  const Case cases[] = {
      {{{"Name", ""}}, "network name is required"},
      {{{"Driver", "overlay"}}, "unsupported network driver overlay"},
      {{{"Scope", "swarm"}}, "unsupported network scope swarm"},
      {{{"Internal", true}}, "unsupported network option Internal"},
      {{{"EnableIPv6", true}}, "unsupported network option EnableIPv6"},
      {{{"Options", {{"com.docker.network.bridge.name", "br0"}}}},
       "unsupported network option Options"},
      {{{"IPAM", {{"Config", json::array({{{"Subnet", "10.1.0.0/16"}}})}}}},
       "unsupported network address management"},
      {{{"IPAM", {{"Driver", "dhcp"}}}}, "unsupported network address management"},
  };
  for (const auto& c : cases) {
    auto body = cli_body;
    // update overwrites the listed top-level members, so an IPAM change replaces the whole IPAM
    // object, driver included.
    body.update(c.change);
    auto refused = network_create(body);
    ASSERT_FALSE(refused) << c.change;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(NetworkShapes, AttachmentTakesContainerForceAndAliases) {
  auto params = network_attachment("back", {{"Container", "web"},
                                            {"Force", true},
                                            {"EndpointConfig",
                                             {{"Aliases", {"www"}},
                                              {"Links", nullptr},
                                              {"IPAMConfig", json::object()},
                                              {"Gateway", ""},
                                              {"GwPriority", 0}}}});
  ASSERT_TRUE(params) << params.error().message();
  // The empty or null endpoint settings the CLI sends are ignored. Container, force and aliases
  // are carried over.
  EXPECT_EQ(*params,
            (json{{"name", "back"}, {"container", "web"}, {"force", true}, {"aliases", {"www"}}}));

  auto bare = network_attachment("back", {{"Container", "web"}});
  ASSERT_TRUE(bare);
  // Without Force or aliases, the parameters hold only the name and container.
  EXPECT_EQ(*bare, (json{{"name", "back"}, {"container", "web"}}));

  EXPECT_EQ(network_attachment("back", json::object()).error().message(), "container is required");
  // An endpoint option that is set but cannot be applied, here IPAddress, is refused by name.
  EXPECT_EQ(network_attachment(
                "back", {{"Container", "web"}, {"EndpointConfig", {{"IPAddress", "10.89.1.9"}}}})
                .error()
                .message(),
            "unsupported network endpoint option IPAddress");
}

}  // namespace
}  // namespace tarnel::agent::docker
