/*
 * Checks the NetworkStore kept under a directory. A default network named bridge is made once, and
 * each user network takes the lowest free number from 1 to 255 for both its 10.89.N.0/24 subnet
 * and its tnbrN bridge. Names must be valid and unique, and networks are found by name or by id.
 * cni_config_list must turn a record into a CNI config list that chains the bridge, portmap and
 * firewall plugins.
 */
#include "guest-agent/stores/networks.hpp"

#include <gtest/gtest.h>

#include "guest-agent/stores/cni_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;

class Networks : public ::testing::Test {
 protected:
  // Members are built before this body runs, so store_ already exists when the networks directory
  // is made.
  Networks() { fs::create_directory(dir_ / "networks"); }
  test::TempDir dir_;
  NetworkStore store_{dir_ / "networks"};
};

TEST_F(Networks, DefaultBridgeIsMadeOnceAndCannotBeRemoved) {
  auto made = store_.ensure_default();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "bridge");
  EXPECT_EQ(made->subnet, "10.89.0.0/24");
  EXPECT_EQ(made->bridge, "tnbr0");
  EXPECT_EQ(made->id.size(), 64u);
  // The second call finds the saved default instead of making another, so the id stays the same.
  auto loaded = store_.ensure_default();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, made->id);

  // Removal is refused whether the default is given by name or by its 64-character id.
  for (const auto& reference : {std::string("bridge"), made->id}) {
    auto refused = store_.remove(reference);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "default bridge cannot be removed");
  }
}

TEST_F(Networks, SubnetsAndBridgesShareTheLowestFreeNumberUntilThePoolIsExhausted) {
  ASSERT_TRUE(store_.ensure_default());
  // The default holds number 0, and numbers 1 to 255 fill the pool, 256 networks in all.
  for (int number = 1; number < 256; ++number) {
    auto created = store_.create("net" + std::to_string(number), {});
    ASSERT_TRUE(created) << number << ": " << created.error().message();
    ASSERT_EQ(created->subnet, "10.89." + std::to_string(number) + ".0/24");
    ASSERT_EQ(created->bridge, "tnbr" + std::to_string(number));
  }
  auto exhausted = store_.create("one-more", {});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "network address pool exhausted");

  // Removing net17 frees number 17, now the lowest free one, so the next network takes its subnet
  // and bridge.
  ASSERT_TRUE(store_.remove("net17"));
  auto reused = store_.create("one-more", {{"k", "v"}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->subnet, "10.89.17.0/24");
  EXPECT_EQ(reused->bridge, "tnbr17");
}

TEST_F(Networks, NamesAreUniqueAndFoundByNameOrId) {
  auto created = store_.create("backend", {{"tier", "db"}});
  ASSERT_TRUE(created);
  auto duplicate = store_.create("backend", {});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "network already exists");
  auto by_id = store_.find(created->id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "backend");
  EXPECT_EQ(by_id->labels, (Labels{{"tier", "db"}}));
  auto missing = store_.find("frontend");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "network frontend not found");
  // A name with a path separator and dots is refused as a network name.
  auto invalid = store_.create("../etc", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid network name");
}

TEST(CniConfig, ChainsBridgePortmapAndFirewall) {
  // The expected dump carries the name, subnet and bridge into the config, with the subnet handed
  // to host-local address management together with a default route.
  const NetworkRecord network{"backend", "id", "10.89.3.0/24", "tnbr3", {}};
  EXPECT_EQ(
      cni_config_list(network).dump(),
      R"({"cniVersion":"1.0.0","name":"backend","plugins":[)"
      R"({"type":"bridge","bridge":"tnbr3","isGateway":true,"ipMasq":true,"hairpinMode":true,)"
      R"("ipam":{"type":"host-local","subnet":"10.89.3.0/24","routes":[{"dst":"0.0.0.0/0"}]}},)"
      R"({"type":"portmap","capabilities":{"portMappings":true},"snat":true},)"
      R"({"type":"firewall","backend":"iptables","ingressPolicy":"same-bridge"}]})");
}

}  // namespace
}  // namespace tarnel::agent
