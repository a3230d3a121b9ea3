// The Docker CLI against the agent's socket: images loaded, listed, tagged, pulled and removed;
// volumes and networks made, listed, inspected, connected and removed; and the refusals it
// shows its user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "common/durable_file.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/integration/docker_clients/docker_client.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/registry_fixture.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds one TempDir shared by every test, created after ContainerSuite's setup and deleted before
// its teardown.
class DockerCliSuite : public ContainerSuite {
 protected:
  static void SetUpTestSuite() {
    ContainerSuite::SetUpTestSuite();
    files_ = new TempDir;
  }
  static void TearDownTestSuite() {
    delete files_;
    ContainerSuite::TearDownTestSuite();
  }

  // A docker-archive of a small image named `name`, as `docker save` writes one.
  static fs::path saved_image(const std::string& name) {
    // made_ counts up, so each call writes a new file (image-1.tar, image-2.tar, …) even when
    // names repeat.
    const auto archive = files_->path() / ("image-" + std::to_string(++made_) + ".tar");
    auto written = write_docker_archive(archive, busybox_image({"/bin/true"}), name);
    // A failed write is reported, but the path is still returned.
    EXPECT_TRUE(written) << written.error().message();
    return archive;
  }

  // Splits on newlines; the newline that ends the CLI's output adds no empty last entry.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Asks the agent directly, so names come back in full form, such as docker.io/tests/cli:2.
  static std::vector<std::string> agent_image_names() {
    std::vector<std::string> names;
    for (const auto& image : call("image.list")) names.push_back(image["reference"]);
    return names;
  }

  // Built for each test from the static files_, which suite setup has already created.
  DockerCli docker{socket(), files_->path() / "docker-config"};
  static TempDir* files_;
  static int made_;
};

TempDir* DockerCliSuite::files_ = nullptr;
int DockerCliSuite::made_ = 0;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(DockerCliSuite, LoadImagesTagAndRmi) {
  const auto archive = saved_image("tests/cli:1");
  EXPECT_THAT(docker.ok({"load", "-i", archive.string()}), HasSubstr("Loaded image: tests/cli:1"));
  // The CLI shows names on Docker's own registry in their short form.
  const auto format = std::string("{{.Repository}}:{{.Tag}}");
  EXPECT_THAT(lines(docker.ok({"images", "--format", format})), Contains("tests/cli:1"));

  docker.ok({"tag", "tests/cli:1", "tests/cli:2"});
  // Both tags of the one image are listed, in this order.
  EXPECT_EQ(lines(docker.ok({"images", "--format", format, "--filter", "reference=tests/cli"})),
            (std::vector<std::string>{"tests/cli:1", "tests/cli:2"}));
  EXPECT_EQ(docker.ok({"images", "--quiet", "--filter", "dangling=true"}), "");
  EXPECT_EQ(docker.ok({"image", "inspect", "--format", "{{.Os}}", "tests/cli:2"}), "linux\n");

  EXPECT_THAT(docker.ok({"rmi", "tests/cli:2"}), HasSubstr("Untagged: tests/cli:2"));
  // Checked on the agent itself: the untag removed the full name.
  EXPECT_THAT(agent_image_names(), Not(Contains("docker.io/tests/cli:2")));
  // A second rmi of the same tag fails with Docker's "No such image" text.
  const auto missing = docker.run({"rmi", "tests/cli:2"});
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.stderr_text, HasSubstr("No such image: tests/cli:2"));
  docker.ok({"rmi", "tests/cli:1"});
}

TEST_F(DockerCliSuite, PullShowsProgressAndFailures) {
  auto registry = RegistryFixture::start(containerd().netns());
  ASSERT_TRUE(registry) << registry.error().message();
  const auto layout = files_->path() / "pull-layout";
  ASSERT_TRUE(write_oci_layout(layout, busybox_image({"/bin/true"})));
  ASSERT_TRUE((*registry)->push(layout, "latest", "tests/pulled:1"));
  const auto reference = (*registry)->host() + "/tests/pulled:1";

  const auto pulled = docker.ok({"pull", reference});
  EXPECT_THAT(pulled, HasSubstr("Pulling " + reference));
  EXPECT_THAT(pulled, HasSubstr("Pulled " + reference));
  EXPECT_THAT(agent_image_names(), Contains(reference));
  docker.ok({"rmi", reference});

  // A tag the registry never received fails the pull with "not found".
  const auto absent = docker.run({"pull", (*registry)->host() + "/tests/absent:1"});
  EXPECT_NE(absent.status, 0);
  EXPECT_THAT(absent.stderr_text, HasSubstr("not found"));
  // A platform the agent does not support is refused with its own message.
  const auto platform = docker.run({"pull", "--platform", "linux/s390x", reference});
  EXPECT_NE(platform.status, 0);
  EXPECT_THAT(platform.stderr_text,
              HasSubstr("Tarnel does not support image platform linux/s390x"));
}

TEST_F(DockerCliSuite, VolumesAreCreatedListedInspectedAndRemoved) {
  EXPECT_EQ(docker.ok({"volume", "create", "--label", "app=shop", "shop-data"}), "shop-data\n");
  const auto generated = docker.ok({"volume", "create"});
  // A volume created without a name gets "tarnel-" plus 32 lowercase hex digits; the CLI's
  // trailing newline is dropped before the name is reused.
  EXPECT_TRUE(std::regex_match(generated, std::regex("tarnel-[0-9a-f]{32}\n"))) << generated;
  EXPECT_EQ(docker.ok({"volume", "ls", "--quiet", "--filter", "label=app=shop"}), "shop-data\n");
  EXPECT_THAT(lines(docker.ok({"volume", "ls", "--quiet"})),
              Contains(generated.substr(0, generated.size() - 1)));
  EXPECT_EQ(
      docker.ok({"volume", "inspect", "--format", "{{.Driver}} {{.Mountpoint}}", "shop-data"}),
      "local " + (root() / "volumes/shop-data/_data").string() + "\n");

  const auto driver = docker.run({"volume", "create", "--driver", "nfs", "remote"});
  EXPECT_NE(driver.status, 0);
  EXPECT_THAT(driver.stderr_text, HasSubstr("Tarnel does not support volume driver nfs"));

  docker.ok({"volume", "rm", "shop-data", generated.substr(0, generated.size() - 1)});
  EXPECT_EQ(docker.ok({"volume", "ls", "--quiet", "--filter", "label=app=shop"}), "");
  const auto gone = docker.run({"volume", "inspect", "shop-data"});
  EXPECT_NE(gone.status, 0);
}

TEST_F(DockerCliSuite, NetworksAreCreatedConnectedAndRemoved) {
  // The printed id keeps its newline, as does inspect's output, so the two compare whole.
  const auto id = docker.ok({"network", "create", "--label", "app=shop", "shop-back"});
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(docker.ok({"network", "ls", "--format", "{{.Name}} {{.Driver}} {{.Scope}}", "--filter",
                       "label=app=shop"}),
            "shop-back bridge local\n");
  EXPECT_EQ(docker.ok({"network", "inspect", "--format", "{{.Id}}", "shop-back"}), id);

  // The container is made through the agent directly, so only the network commands go through the
  // CLI.
  call("container.create", {{"image", image()}, {"name", "net-peer"}});
  docker.ok({"network", "connect", "--alias", "www", "shop-back", "net-peer"});
  // A network with a connected container cannot be removed until it is disconnected.
  const auto in_use = docker.run({"network", "rm", "shop-back"});
  EXPECT_NE(in_use.status, 0);
  EXPECT_THAT(in_use.stderr_text, HasSubstr("network is in use"));
  docker.ok({"network", "disconnect", "shop-back", "net-peer"});
  call("container.remove", {{"id", "net-peer"}, {"force", true}});

  const auto overlay = docker.run({"network", "create", "--driver", "overlay", "wide"});
  EXPECT_NE(overlay.status, 0);
  EXPECT_THAT(overlay.stderr_text, HasSubstr("unsupported network driver overlay"));

  docker.ok({"network", "rm", "shop-back"});
  EXPECT_EQ(docker.ok({"network", "ls", "--quiet", "--filter", "name=shop-back"}), "");
}

TEST_F(DockerCliSuite, SystemDfIsRefusedWithAMessage) {
  const auto df = docker.run({"system", "df"});
  EXPECT_NE(df.status, 0);
  EXPECT_THAT(df.stderr_text, HasSubstr("Tarnel does not support GET /system/df"));
}

// A client that leaves before its archive has arrived whole: the import is cancelled and no
// image is recorded, even though what arrived ends where a file of the archive ends and holds
// everything the image needs.
TEST_F(DockerCliSuite, HalfSentLoadLeavesNoImage) {
  const auto archive = saved_image("tests/half:1");
  // A file after the image's own ones; the cut goes where it begins.
  auto cut = run_checked({"python3", "-c",
                          "import io,sys,tarfile\n"
                          "t=tarfile.open(sys.argv[1],'a')\n"
                          "i=tarfile.TarInfo('trailing');i.size=65536\n"
                          "t.addfile(i,io.BytesIO(bytes(65536)));t.close()\n"
                          "print(tarfile.open(sys.argv[1]).getmembers()[-1].offset)",
                          archive.string()});
  ASSERT_TRUE(cut) << cut.error().message();
  const auto bytes = common::read_file(archive);
  ASSERT_TRUE(bytes);
  {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket connection(io);
    connection.connect(socket().string());
    // Content-Length announces the whole archive but only the prefix is written, and the
    // connection closes at the end of the scope.
    const std::string head =
        "POST /v1.47/images/load HTTP/1.1\r\nHost: docker\r\n"
        "Content-Type: application/x-tar\r\nContent-Length: " +
        std::to_string(bytes->size()) + "\r\n\r\n";
    boost::asio::write(connection, boost::asio::buffer(head + bytes->substr(0, std::stoul(*cut))));
  }
  const auto named = [] {
    const auto names = agent_image_names();
    return std::find(names.begin(), names.end(), "docker.io/tests/half:1") != names.end();
  };
  // The image name must never appear on the agent while it is polled.
  EXPECT_FALSE(eventually(named, 30));
  // The same archive sent whole is loaded.
  EXPECT_THAT(docker.ok({"load", "-i", archive.string()}), HasSubstr("tests/half:1"));
  docker.ok({"rmi", "tests/half:1"});
}

// Bad requests get Docker's error shape with the mapped status, never a dropped connection.
TEST_F(DockerCliSuite, RefusalsHaveDockersErrorShape) {
  struct Case {
    std::string head;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"POST /images/create?tag=1", "", 501,
       "Tarnel does not support image import; fromImage is required"},
      {"POST /images/create?fromImage=Not%20A%20Name", "", 400, "invalid image reference"},
      {"POST /images/load", "", 413, "image archive exceeds 16 GiB"},
      {"GET /images/json?filters=%7B", "", 400, "invalid filters JSON"},
      {"GET /images/nothing%2Fhere/json", "", 404, "No such image: nothing/here"},
      {"POST /volumes/create", "{\"Name\": ", 400, ""},
      {"POST /volumes/create", R"({"DriverOpts": {"o": "bind"}})", 501,
       "Tarnel does not support volume driver options"},
      {"GET /volumes?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D", "", 501,
       "unsupported filter \"dangling\""},
      {"POST /networks/create", R"({"Name": "x", "Internal": true})", 501,
       "unsupported network option Internal"},
      {"POST /networks/create", "{}", 400, "network name is required"},
      {"GET /networks/absent", "", 404, "network absent not found"},
  };
  for (const auto& c : cases) {
    // For the load, the length is 17179869185, one byte over 16 GiB, with no body sent, so the
    // header alone draws the 413; the other cases send their body with its true length.
    const auto length =
        c.head == "POST /images/load" ? std::string("17179869185") : std::to_string(c.body.size());
    const auto reply =
        docker_http(socket(), c.head +
                                  " HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  length + "\r\n\r\n" + c.body);
    EXPECT_EQ(reply.status, c.status) << c.head << " " << reply.body;
    EXPECT_EQ(reply.content_type, "application/json") << c.head;
    // Parsed with exceptions off: a body that is not JSON becomes a discarded value and fails the
    // object check.
    const auto message = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(message.is_object() && message["message"].is_string()) << c.head << reply.body;
    // An empty expected message checks only the shape, since the malformed-JSON case's text is not
    // fixed here.
    if (!c.message.empty()) {
      EXPECT_EQ(message["message"], c.message) << c.head;
    }
  }
}

}  // namespace
}  // namespace tarnel::test
