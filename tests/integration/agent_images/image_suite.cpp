/*
 * Shared fixture for the image tests. Once per suite it starts containerd and a registry, writes a
 * busybox OCI layout into a temporary directory and pushes it as tests/busybox:1. Each test then
 * gets a fresh client connected for "tarnel". The three fixtures are held by static raw pointers
 * so they outlive every test, and all three are deleted in TearDownTestSuite. Helpers read digest
 * and size facts from the layout, run an image with ctr, and check whether an image's top snapshot
 * exists.
 */
#include "tests/integration/agent_images/image_suite.hpp"

#include <unistd.h>

#include <fstream>

#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/images/manifest.hpp"
#include "nlohmann/json.hpp"
#include "tests/support/oci_layout.hpp"

namespace tarnel::agent::images {

// These stay null until SetUpTestSuite fills them, and an ASSERT failure there returns before the
// remaining ones are set.
test::ContainerdFixture* ImageSuite::containerd_ = nullptr;
test::RegistryFixture* ImageSuite::registry_ = nullptr;
test::TempDir* ImageSuite::layout_dir_ = nullptr;

LayoutFacts read_layout(const std::filesystem::path& layout) {
  LayoutFacts facts;
  std::ifstream index_file(layout / "index.json");
  const auto index = nlohmann::json::parse(index_file);
  // Only the first manifest in index.json is used.
  facts.manifest_digest = index["manifests"][0]["digest"];
  for (const auto& blob : std::filesystem::directory_iterator(layout / "blobs" / "sha256")) {
    // Every blob counts toward the size, which is what the tests compare with the size containerd
    // reports for the image.
    facts.content_size += static_cast<std::int64_t>(blob.file_size());
  }
  return facts;
}

void ImageSuite::SetUpTestSuite() {
  auto started = test::ContainerdFixture::start();
  ASSERT_TRUE(started) << started.error().message();
  // release hands ownership of the fixture to the static pointer, and TearDownTestSuite deletes
  // it.
  containerd_ = std::move(*started).release();
  auto registry = test::RegistryFixture::start();
  ASSERT_TRUE(registry) << registry.error().message();
  registry_ = std::move(*registry).release();
  layout_dir_ = new test::TempDir;
  auto written = test::write_oci_layout(layout_dir_->path(),
                                        test::busybox_image({"/bin/echo", "hello from busybox"}));
  ASSERT_TRUE(written) << written.error().message();
  auto pushed = registry_->push(layout_dir_->path(), "latest", "tests/busybox:1");
  ASSERT_TRUE(pushed) << pushed.error().message();
}

void ImageSuite::TearDownTestSuite() {
  delete layout_dir_;
  delete registry_;
  delete containerd_;
}

void ImageSuite::SetUp() {
  // A null registry_ means suite setup stopped before reaching it, so each test fails here instead
  // of dereferencing it.
  ASSERT_NE(registry_, nullptr);
  auto connected = containerd::Client::connect(containerd_->socket(), "tarnel");
  ASSERT_TRUE(connected) << connected.error().message();
  client_.emplace(std::move(*connected));
}

std::string ImageSuite::ctr_run(const std::string& image) const {
  auto ran =
      containerd_->ctr("tarnel", {"run", "--rm", image, "run-" + std::to_string(::getpid())});
  EXPECT_TRUE(ran && ran->status == 0) << (ran ? ran->stderr_text : ran.error().message());
  return ran ? ran->stdout_text : std::string();
}

bool ImageSuite::top_snapshot_exists(const LayoutFacts& facts) const {
  // The top layer's snapshot is keyed by the last chain id derived from the diff ids.
  auto stat = containerd::snapshots::stat(*client_, "overlayfs", chain_ids(facts.diff_ids).back());
  // A failed stat and an absent snapshot both count as missing.
  return stat && *stat;
}

}  // namespace tarnel::agent::images
