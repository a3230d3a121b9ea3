#include <gmock/gmock.h>

#include "tests/integration/agent_docker/docker_cli.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using DockerCli = ContainerSuite;

constexpr unsigned app_uid = 1000;
constexpr unsigned staff_gid = 50;

LayerEntry owned(LayerEntry entry, unsigned uid, unsigned gid, unsigned mode) {
  entry.uid = uid;
  entry.gid = gid;
  entry.mode = mode;
  return entry;
}

// An image that runs as `app` and declares the volume /data, which it owns, with a file, a link
// and a set-group-id directory in it; and a link /escape to /etc.
void load_volume_image() {
  LayoutImage image = busybox_image({"sh"});
  image.layers.push_back(
      {LayerEntry::directory("etc"),
       LayerEntry::file("etc/passwd",
                        "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/data:/bin/sh\n"),
       LayerEntry::file("etc/group", "root:x:0:\napp:x:1000:\nstaff:x:50:app\n"),
       owned(LayerEntry::directory("data"), app_uid, app_uid, 0750),
       owned(LayerEntry::file("data/seed.txt", "seed\n"), app_uid, staff_gid, 0640),
       owned(LayerEntry::symlink("data/link", "seed.txt"), app_uid, app_uid, 0777),
       owned(LayerEntry::directory("data/shared"), app_uid, staff_gid, 02775),
       LayerEntry::symlink("escape", "/etc")});
  image.config["User"] = "app";
  image.config["Volumes"] = {{"/data", nlohmann::json::object()}};
  TempDir dir;
  ASSERT_TRUE(write_docker_archive(dir / "volumes.tar", image, "tests/volumes:1"));
  ok({"load", "-i", (dir / "volumes.tar").string()});
}

bool volume_exists(const std::string& name) {
  return docker({"volume", "inspect", name}).status == 0;
}

// A new volume takes the image's directory, as the non-root user of the image needs it.
TEST_F(DockerCli, NewVolumesAreFilledFromTheImage) {
  load_volume_image();
  const std::string image = "tests/volumes:1";

  EXPECT_EQ(ok({"run", "--rm", "-v", "appdata:/data", image, "busybox", "stat", "-c",
                "%n %u:%g %a %Y", "/data", "/data/seed.txt", "/data/shared"}),
            "/data 1000:1000 750 1700000000\n"
            "/data/seed.txt 1000:50 640 1700000000\n"
            "/data/shared 1000:50 2775 1700000000\n");
  EXPECT_EQ(ok({"run", "--rm", "-v", "appdata:/data", image, "sh", "-c",
                "busybox stat -c '%F %u' /data/link; busybox readlink /data/link"}),
            "symbolic link 1000\nseed.txt\n");
  // The image's own user writes to it.
  EXPECT_EQ(ok({"run", "--rm", "-v", "appdata:/data", image, "sh", "-c",
                "echo written > /data/new && cat /data/new"}),
            "written\n");

  // Emptied, it stays empty: a volume is filled once.
  ok({"run", "--rm", "-v", "appdata:/data", image, "sh", "-c",
      "busybox rm -rf /data/seed.txt /data/link /data/shared /data/new"});
  EXPECT_EQ(ok({"run", "--rm", "-v", "appdata:/data", image, "ls", "-A", "/data"}), "");

  // The mount's target resolves within the container: the image's /etc, not the guest's.
  EXPECT_EQ(ok({"run", "--rm", "-v", "etc:/escape", image, "cat", "/escape/passwd"}),
            "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/data:/bin/sh\n");

  // A bind mount is the host's directory as it is.
  EXPECT_EQ(ok({"run", "--rm", "-v", shared_source() + ":/data", image, "ls", "-A", "/data"}),
            "index.html\n");
  ok({"volume", "rm", "appdata", "etc"});
}

// Image volumes, `-v /path` and `--mount` without a source get volumes of their own, which go
// with `rm -v` and `--rm` unless another container uses them; named volumes stay.
TEST_F(DockerCli, AnonymousVolumesGoWithTheirContainer) {
  load_volume_image();
  const std::string image = "tests/volumes:1";
  const std::string before = ok({"volume", "ls", "-q"});

  EXPECT_EQ(
      ok({"run", "--name", "anon", "-v", "/scratch", "--mount", "type=volume,target=/cache", "-v",
          "kept:/kept", image, "sh", "-c", "busybox stat -c '%u %a' /data; echo x > /data/x"}),
      "1000 750\n");
  const std::string mounts =
      ok({"inspect", "--format", "{{range .Mounts}}{{.Destination}}={{.Name}} {{end}}", "anon"});
  const std::string hex = "[0-9a-f]{64}";
  EXPECT_THAT(mounts, MatchesRegex("/kept=kept /cache=" + hex + " /scratch=" + hex +
                                   " /data=" + hex + " \n"));
  std::vector<std::string> anonymous;
  for (std::size_t at = 0; (at = mounts.find('=', at)) != std::string::npos; ++at) {
    const std::string name = mounts.substr(at + 1, mounts.find(' ', at) - at - 1);
    if (name != "kept") anonymous.push_back(name);
  }
  ASSERT_EQ(anonymous.size(), 3u);
  EXPECT_THAT(ok({"volume", "ls", "-q"}), HasSubstr(anonymous[0]));

  // Another container using one of them by name keeps it.
  ok({"create", "--name", "user", "-v", anonymous[2] + ":/other", image});
  ok({"rm", "-v", "anon"});
  EXPECT_FALSE(volume_exists(anonymous[0]));
  EXPECT_FALSE(volume_exists(anonymous[1]));
  EXPECT_TRUE(volume_exists(anonymous[2]));
  EXPECT_TRUE(volume_exists("kept"));
  ok({"rm", "-v", "user"});
  EXPECT_TRUE(volume_exists(anonymous[2])) << "named by the container that used it";

  // Without -v they stay; --rm takes them.
  ok({"create", "--name", "plain", image});
  const std::string plain =
      ok({"inspect", "--format", "{{range .Mounts}}{{.Name}}{{end}}", "plain"});
  ok({"rm", "plain"});
  EXPECT_TRUE(volume_exists(plain.substr(0, plain.size() - 1)));
  ok({"run", "--rm", "-v", "/scratch", image, "true"});
  ok({"volume", "rm", "kept", anonymous[2], plain.substr(0, plain.size() - 1)});
  EXPECT_EQ(ok({"volume", "ls", "-q"}), before);
}

}  // namespace
}  // namespace tarnel::test
