#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guest-agent/containerd/client.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/registry_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent::images {

// What the busybox image of the tests is made of, as written to its OCI layout.
struct LayoutFacts {
  std::string manifest_digest;
  std::int64_t content_size = 0;  // manifest, configuration and layers
  std::vector<std::string> diff_ids;
};

LayoutFacts read_layout(const std::filesystem::path& layout);

// One containerd and one registry holding a busybox image whose command prints
// "hello from busybox", shared by every test of the executable.
class ImageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  std::string pushed_name() const { return registry_->host() + "/tests/busybox:1"; }
  // Runs the image's own command with containerd's client and returns what it printed.
  std::string ctr_run(const std::string& image) const;
  bool top_snapshot_exists(const LayoutFacts& facts) const;

  static test::ContainerdFixture* containerd_;
  static test::RegistryFixture* registry_;
  static test::TempDir* layout_dir_;
  std::optional<containerd::Client> client_;
};

}  // namespace tarnel::agent::images
