/*
 * Exercises the agent's image methods against the containerd and registry shared by ImageSuite.
 * One test follows the pushed image through pull, inspect, tag, list and removal, checking fields
 * against facts read from the OCI layout, and checks that snapshots appear on pull and go with the
 * last name. The other tests check pull failure messages, imports of docker and OCI archives made
 * by skopeo, hand-made archives whose JSON members have the wrong types, and a truncated archive.
 * Archives reach import_archive as open file descriptors, which the test closes after the call.
 */
#include "guest-agent/images/image_methods.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "guest-agent/images/archive_import.hpp"
#include "tests/integration/agent_images/image_suite.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent::images {
namespace {

namespace fs = std::filesystem;
using common::Result;
using nlohmann::json;
using ::testing::ElementsAre;

using ImageMethods = ImageSuite;

TEST_F(ImageMethods, PullListInspectTagAndRemove) {
  // facts starts with the manifest digest and the summed size of the blobs; read_layout leaves
  // diff_ids empty, so they are filled from inspect below.
  auto facts = read_layout(layout_dir_->path());
  std::vector<std::string> output;
  auto pulled =
      image_pull(*client_, pushed_name(), [&](std::string text) { output.push_back(text); });
  ASSERT_TRUE(pulled) << pulled.error().message();
  // The progress callback receives exactly two lines, one before the pull and one after it.
  EXPECT_THAT(output,
              ElementsAre("Pulling " + pushed_name() + "\n", "Pulled " + pushed_name() + "\n"));
  // The image id is the manifest digest, and it is the same in the pull, inspect and list results.
  EXPECT_EQ((*pulled)["id"], facts.manifest_digest);

  auto inspected = image_inspect(*client_, pushed_name());
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ((*inspected)["Id"], facts.manifest_digest);
  EXPECT_EQ((*inspected)["RepoTags"], json::array({pushed_name()}));
  EXPECT_EQ((*inspected)["RepoDigests"],
            json::array({pushed_name() + "@" + facts.manifest_digest}));
  // Size must equal the total of every blob under blobs/sha256 in the layout: manifest, config and
  // layers.
  EXPECT_EQ((*inspected)["Size"], facts.content_size);
  EXPECT_EQ((*inspected)["Os"], "linux");
  EXPECT_EQ((*inspected)["Created"], "2024-01-02T03:04:05Z");
  EXPECT_EQ((*inspected)["Config"]["Cmd"], json::array({"/bin/echo", "hello from busybox"}));
  EXPECT_EQ((*inspected)["Config"]["Labels"], json({{"org.tarnel.test", "busybox"}}));
  // An image config without an entrypoint comes out as JSON null, not as an empty array.
  EXPECT_EQ((*inspected)["Config"]["Entrypoint"], nullptr);
  EXPECT_EQ((*inspected)["RootFS"]["type"], "layers");
  ASSERT_EQ((*inspected)["RootFS"]["diff_ids"].size(), 2u);
  facts.diff_ids = (*inspected)["RootFS"]["diff_ids"].get<std::vector<std::string>>();
  // top_snapshot_exists needs the diff ids to derive the chain id of the top layer.
  EXPECT_TRUE(top_snapshot_exists(facts)) << "the pull unpacks into overlayfs";

  auto tagged = image_tag(*client_, pushed_name(), "tarnel.test/renamed:v2");
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ((*tagged)["reference"], "tarnel.test/renamed:v2");

  auto listed = image_list(*client_);
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, json> by_reference;
  // list returns one entry per reference, so the two names of one image show up as two entries
  // with the same id.
  for (const auto& image : *listed) by_reference[image["reference"]] = image;
  ASSERT_TRUE(by_reference.contains(pushed_name()) &&
              by_reference.contains("tarnel.test/renamed:v2"));
  const auto& entry = by_reference[pushed_name()];
  EXPECT_EQ(entry["id"], facts.manifest_digest);
  EXPECT_EQ(entry["size"], facts.content_size);
  // list gives the creation time as Unix seconds, while inspect gives it as a string, and both
  // come from one image config.
  EXPECT_EQ(entry["created"], 1704164645);
  EXPECT_EQ(entry["labels"], json({{"org.tarnel.test", "busybox"}}));
  EXPECT_EQ(by_reference["tarnel.test/renamed:v2"]["id"], facts.manifest_digest);

  // A container that uses the image protects it unless the removal is forced.
  auto created =
      containerd_->ctr("tarnel", {"containers", "create", pushed_name(), "user-of-image"});
  ASSERT_TRUE(created && created->status == 0) << (created ? created->stderr_text : "");
  // trims counts calls to the callback: the refused removal must not call it, and the forced
  // removal calls it once.
  int trims = 0;
  const auto trim = [&trims] { ++trims; };
  auto refused = image_remove(*client_, pushed_name(), false, trim);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "image is used by a container");
  // Forcing removes the name even though the container still refers to the image, and the result
  // is the removed reference.
  auto forced = image_remove(*client_, pushed_name(), true, trim);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(*forced, pushed_name());
  EXPECT_EQ(trims, 1);
  // Deleting the container with ctr clears the way for the unforced removal below.
  ASSERT_TRUE(containerd_->ctr("tarnel", {"containers", "delete", "user-of-image"}));

  // The other name still holds the content: it still runs.
  EXPECT_EQ(ctr_run("tarnel.test/renamed:v2"), "hello from busybox\n");
  // substr(7, 12) skips the "sha256:" prefix and keeps 12 hex digits as a short id, which resolves
  // to the one name still left.
  auto by_id = image_remove(*client_, facts.manifest_digest.substr(7, 12), false, trim);
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(*by_id, "tarnel.test/renamed:v2");
  auto gone = image_inspect(*client_, "tarnel.test/renamed:v2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No such image: tarnel.test/renamed:v2");
  // Only after the last name is removed are the unpacked snapshots freed.
  EXPECT_FALSE(top_snapshot_exists(facts)) << "removing the last name frees the snapshots";
}

TEST_F(ImageMethods, PullFailuresAreReported) {
  struct Case {
    std::string reference;
    std::string message;
  };
  // The third case shows the reference being normalized: a missing tag appears as :latest in the
  // message.
  const std::vector<Case> cases{
      {"Not A Reference", "invalid image reference"},
      {registry_->host() + "/tests/busybox:missing",
       "image " + registry_->host() + "/tests/busybox:missing not found"},
      {registry_->host() + "/tests/nothing-here",
       "image " + registry_->host() + "/tests/nothing-here:latest not found"},
  };
  // The ASSERT inside the loop stops at the first case that pulls successfully when it should not.
  for (const auto& c : cases) {
    std::vector<std::string> output;
    auto pulled =
        image_pull(*client_, c.reference, [&](std::string text) { output.push_back(text); });
    ASSERT_FALSE(pulled) << c.reference;
    EXPECT_EQ(pulled.error().message(), c.message);
  }
}

TEST_F(ImageMethods, ImportsDockerAndOciArchivesThatContainerdCanRun) {
  test::TempDir work;
  // skopeo copies the suite's OCI layout, read at its latest tag, into each kind of archive.
  const auto layout = "oci:" + layout_dir_->path().string() + ":latest";
  struct Case {
    std::string destination;
    fs::path file;
    std::string base_name;
    std::string expected_name;
  };
  // The docker archive carries its own tag, so no base name is passed. The OCI archive only has
  // the tag 2, and the base name tests/from-oci supplies the repository. Both names gain the
  // docker.io prefix.
  const std::vector<Case> cases{
      {"docker-archive:" + (work / "docker.tar").string() + ":tests/from-docker:1",
       work / "docker.tar", "", "docker.io/tests/from-docker:1"},
      {"oci-archive:" + (work / "oci.tar").string() + ":2", work / "oci.tar", "tests/from-oci",
       "docker.io/tests/from-oci:2"},
  };
  for (const auto& c : cases) {
    auto copied = test::run_checked({"skopeo", "--insecure-policy", "copy", layout, c.destination});
    ASSERT_TRUE(copied) << copied.error().message();
    // O_CLOEXEC keeps the descriptor out of any process the test starts later.
    const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto imported = import_archive(*client_, fd, c.base_name);
    ::close(fd);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_THAT(*imported, ElementsAre(c.expected_name));
    // Running the imported image with ctr shows that its layers were unpacked, not only recorded.
    EXPECT_EQ(ctr_run(c.expected_name), "hello from busybox\n") << c.destination;
    auto inspected = image_inspect(*client_, c.expected_name);
    ASSERT_TRUE(inspected) << inspected.error().message();
    EXPECT_EQ((*inspected)["Config"]["Cmd"], json::array({"/bin/echo", "hello from busybox"}));
  }
}

// A docker-archive made by hand: manifest.json and config.json, no layers.
std::filesystem::path hand_made_archive(const test::TempDir& work, const json& listing,
                                        const json& config) {
  // The temporary ofstreams flush and close at the end of each statement, before tar reads the
  // files.
  std::ofstream(work / "manifest.json") << listing.dump();
  std::ofstream(work / "config.json") << config.dump();
  const auto archive = work / "hand-made.tar";
  auto packed = test::run_checked(
      {"tar", "-C", work.path().string(), "-cf", archive.string(), "manifest.json", "config.json"});
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(packed) << packed.error().message();
  return archive;
}

Result<std::vector<std::string>> import_file(const containerd::Client& client,
                                             const fs::path& archive) {
  // import_archive gets no base name here, so the image names come only from the archive's
  // RepoTags.
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = import_archive(client, fd);
  ::close(fd);
  return imported;
}

TEST_F(ImageMethods, ArchiveDocumentsWithMembersOfAnotherTypeAreDataNotCrashes) {
  test::TempDir work;
  // architecture and created are numbers where strings are expected, and inspect reports both as
  // empty strings instead of failing.
  const json config{{"architecture", 7},
                    {"os", "linux"},
                    {"created", 1704164645},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}};
  // The refused archive stores the same configuration blob as the one imported next, which
  // must still find it after the failed import's lease is gone.
  auto refused = import_file(
      *client_, hand_made_archive(work, json::array({{{"Layers", json::array()}}}), config));
  // The first manifest.json entry has no Config member, so the archive is refused as invalid.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid manifest.json in image archive");

  // The RepoTags entry tests/odd-types:1 is recorded under the docker.io prefix.
  const std::string name = "docker.io/tests/odd-types:1";
  auto imported =
      import_file(*client_, hand_made_archive(work,
                                              json::array({{{"Config", "config.json"},
                                                            {"Layers", json::array()},
                                                            {"RepoTags", {"tests/odd-types:1"}}}}),
                                              config));
  ASSERT_TRUE(imported) << imported.error().message();
  // list is called over the odd config to show that listing does not fail on it either.
  auto listed = image_list(*client_);
  ASSERT_TRUE(listed) << listed.error().message();
  auto inspected = image_inspect(*client_, name);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ((*inspected)["Architecture"], "");
  EXPECT_EQ((*inspected)["Os"], "linux");
  EXPECT_EQ((*inspected)["Created"], "");
  ASSERT_TRUE(image_remove(*client_, name, false, [] {}));
}

TEST_F(ImageMethods, ImportRefusesADamagedArchive) {
  test::TempDir work;
  const auto archive = work / "oci.tar";
  ASSERT_TRUE(test::run_checked({"skopeo", "--insecure-policy", "copy",
                                 "oci:" + layout_dir_->path().string() + ":latest",
                                 "oci-archive:" + archive.string() + ":1"}));
  // Cut the archive short: whatever it held, the import must fail, not record a broken image.
  fs::resize_file(archive, fs::file_size(archive) / 2);
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = import_archive(*client_, fd, "tests/damaged");
  ::close(fd);
  EXPECT_FALSE(imported);
  // tests/damaged with the archive's tag 1 is the name a successful import would have recorded,
  // and it must not exist.
  auto inspected = image_inspect(*client_, "tests/damaged:1");
  EXPECT_FALSE(inspected);
}

}  // namespace
}  // namespace tarnel::agent::images
