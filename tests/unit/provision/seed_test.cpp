/*
 * Tests the cloud-init seed that a VM boots from: the three documents in a new seed, the files and
 * commands it installs in the guest, and how refresh adopts an existing VM by adding the daemon's
 * key and a managed instance id. Helpers read and write whole files, parse user-data after its
 * header line, and pull assignments or TOML keys out of file contents so that settings compare as
 * maps. Refresh and agent staging must delete seed.iso when they change the seed and leave it when
 * nothing changed. Malformed seeds are refused with a message and left as written.
 */
#include "daemon/provision/seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "daemon/control/server.hpp"
#include "daemon/provision/guest_agent.hpp"
#include "daemon/provision/guest_files.hpp"
#include "daemon/runtime/guest_channels.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::seed {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Two distinct public key lines: the fixture seeds with user_key, and refresh adds daemon_key.
constexpr std::string_view daemon_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
constexpr std::string_view user_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP/+/fz7+vn49/b19PPy8fDv7u3s6+rp6Ofm5eTj4uHg";
constexpr std::string_view vm_id = "6f1c2a9e-4b21-4c3d-8e5f-0123456789ab";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, std::string_view text) {
  // Binary mode, so the text is written byte for byte with no newline translation.
  std::ofstream(path, std::ios::binary) << text;
}

VmConfig config() {
  VmConfig c;
  c.id = std::string(vm_id);
  c.name = "alpine";
  c.cpus = 2;
  c.memory_mib = 2048;
  c.disk_gib = 8;
  c.mac_address = "02:6f:1c:2a:9e:4b";
  return c;
}

// Drops the header line and parses the rest as one document. With no newline, npos + 1 wraps to 0
// and the whole text is parsed.
Document user_data_of(const fs::path& seed_directory) {
  std::string text = read(seed_directory / "user-data");
  return Document::parse(text.substr(text.find('\n') + 1));
}

Document command(std::initializer_list<const char*> words) {
  Document list = Document::array();
  for (const char* word : words) list.push_back(word);
  return list;
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(seed_);
    // Every fixture starts from a freshly written seed that carries only user_key.
    ASSERT_TRUE(write_initial(seed_, config(), user_key));
  }

  // Declared first because vm_ and seed_ are built from it in declaration order.
  test::TempDir dir_;
  fs::path vm_ = dir_ / "alpine";
  fs::path seed_ = vm_ / "seed";
};

TEST_F(SeedTest, NewSeedHoldsTheThreeDocuments) {
  // Indented JSON with keys in sorted order and no final newline.
  EXPECT_EQ(read(seed_ / "meta-data"),
            "{\n  \"instance-id\": \"6f1c2a9e-4b21-4c3d-8e5f-0123456789ab\",\n  "
            "\"local-hostname\": \"alpine\"\n}");
  EXPECT_EQ(read(seed_ / "network-config"),
            "{\n  \"config\": [\n    {\n      \"mac_address\": \"02:6f:1c:2a:9e:4b\",\n      "
            "\"name\": \"eth0\",\n"
            "      \"subnets\": [\n        {\n          \"type\": \"dhcp\"\n        }\n      ],\n"
            "      \"type\": \"physical\"\n    }\n  ],\n  \"version\": 1\n}");

  std::string text = read(seed_ / "user-data");
  // The header line, then the JSON. Unlike meta-data, it ends with a newline.
  EXPECT_THAT(text, StartsWith("#cloud-config\n{\n  \"apk_repos\": {"));
  EXPECT_EQ(text.back(), '\n');
  Document user_data = user_data_of(seed_);
  const Document& runcmd = user_data["runcmd"];
  // 17 commands: the agent install runs first, and the readiness marker plus the eth0 address go
  // to /dev/hvc0 last.
  ASSERT_EQ(runcmd.size(), 17u);
  EXPECT_EQ(runcmd[0], command({"/usr/local/sbin/tarnel-install-agent"}));
  EXPECT_EQ(runcmd[13], command({"rc-service", "tarnel-metrics", "start"}));
  EXPECT_EQ(runcmd[14], command({"rc-update", "add", "acpid", "default"}));
  EXPECT_EQ(runcmd[16],
            command({"sh", "-c",
                     "printf '\\nTARNEL_GUEST_READY\\n' > /dev/hvc0; ip -4 address show dev eth0 > "
                     "/dev/hvc0"}));
  EXPECT_EQ(user_data["packages"].size(), 15u);
  EXPECT_EQ(user_data["packages"][0], "acpid");
  EXPECT_EQ(user_data["packages"][14], "doas");
  EXPECT_EQ(user_data["users"][0]["ssh_authorized_keys"], Document::array({user_key}));
  EXPECT_EQ(user_data["apk_repos"]["alpine_repo"]["version"], "v3.23");
  // A new seed leaves ssh_deletekeys out, and refresh later sets it to false.
  EXPECT_FALSE(user_data.contains("ssh_deletekeys"));
}

// Assignments at the start of a line ("name=value", as a service script or a settings file
// sets them), by name.
std::map<std::string, std::string> assignments(std::string_view text) {
  // Matches whole lines only, so an indented or export-prefixed line is skipped. Values keep their
  // quotes: respawn_delay=2 gives 2, and name="X" gives "X". A repeated name keeps its last value.
  static const std::regex assignment(R"(^([A-Za-z0-9_.]+)=(.*)$)");
  std::map<std::string, std::string> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, assignment)) found[match[1].str()] = match[2].str();
  }
  return found;
}

// The keys of a flat TOML document as "table.key" = value text.
std::map<std::string, std::string> toml_values(std::string_view text) {
  // [worker.containerd] sets the prefix worker.containerd., so a following line enabled = true
  // gives worker.containerd.enabled. Keys before any table, such as root, get no prefix.
  static const std::regex table(R"(^\[([a-z.]+)\]$)");
  static const std::regex key(R"(^\s*([a-z_]+) = (.*)$)");
  std::map<std::string, std::string> found;
  std::string prefix;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, table)) {
      prefix = match[1].str() + ".";
    } else if (std::regex_match(line, match, key)) {
      found[prefix + match[1].str()] = match[2].str();
    } else {
      // Any other non-empty line, such as a comment, fails the test.
      EXPECT_EQ(line, "") << "not a table or key line";
    }
  }
  return found;
}

// The seed carries the guest's files in their fixed order, each with what the guest needs
// from it: how each service is started, stopped and restarted, and how BuildKit is set up.
TEST_F(SeedTest, WriteFilesCarryWhatTheGuestRunsBy) {
  Document files = user_data_of(seed_)["write_files"];
  // 13 files, each checked at its fixed index against entries.
  ASSERT_EQ(files.size(), 13u);
  const std::pair<const char*, const char*> entries[] = {
      {"/usr/local/sbin/tarnel-install-agent", "0700"},
      {"/etc/buildkit/tarnel.toml", "0600"},
      {"/etc/init.d/tarnel-buildkit", "0755"},
      {"/usr/local/libexec/tarnel-agent-proxy", "0755"},
      {"/etc/init.d/tarnel-agent", "0755"},
      {"/etc/doas.d/tarnel.conf", "0600"},
      {"/etc/conf.d/containerd", "0644"},
      {"/etc/sysctl.d/90-tarnel.conf", "0644"},
      {"/usr/local/libexec/tarnel-metrics.py", "0755"},
      {"/etc/init.d/tarnel-metrics", "0755"},
      {"/usr/local/sbin/tarnel-trim", "0700"},
      {"/etc/periodic/hourly/tarnel-trim", "0700"},
      {"/etc/ssh/sshd_config.d/tarnel.conf", "0644"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]["path"], entries[i].first);
    EXPECT_EQ(files[i]["owner"], "root:root");
    EXPECT_EQ(files[i]["permissions"], entries[i].second);
    EXPECT_THAT(files[i]["content"].get<std::string>(), EndsWith("\n")) << entries[i].first;
  }
  auto content = [&](std::size_t index) { return files[index]["content"].get<std::string>(); };

  using Settings = std::map<std::string, std::string>;
  // The supervision settings every supervised service shares.
  const Settings supervised = {
      {"supervisor", "\"supervise-daemon\""}, {"respawn_delay", "2"}, {"respawn_max", "0"}};
  auto with = [](Settings settings, const Settings& more) {
    settings.insert(more.begin(), more.end());
    return settings;
  };
  // Pairs of a write_files index and the exact assignments that file must hold. Index 6 is
  // containerd's conf.d file and index 7 the sysctl file.
  const std::pair<std::size_t, Settings> services[] = {
      {2, with(supervised, {{"name", "\"Tarnel BuildKit\""},
                            {"description", "\"Private containerd image builder\""},
                            {"command", "\"/usr/bin/buildkitd\""},
                            {"command_args", "\"--config /etc/buildkit/tarnel.toml\""},
                            {"command_user", "\"root\""},
                            {"retry", "\"TERM/30/KILL/5\""},
                            {"output_log", "\"/var/log/tarnel-buildkit.log\""},
                            {"error_log", "\"/var/log/tarnel-buildkit.log\""}})},
      {4, with(supervised,
               {{"name", "\"Tarnel container agent\""},
                {"description", "\"Containerd lifecycle and Docker-compatible API\""},
                {"command", "\"/usr/local/bin/tarnel-agent\""},
                {"command_args", "\"--socket /run/tarnel-agent.sock --root /var/lib/tarnel\""},
                {"command_user", "\"root\""},
                {"retry", "\"TERM/45/KILL/5\""},
                {"output_log", "\"/var/log/tarnel-agent.log\""},
                {"error_log", "\"/var/log/tarnel-agent.log\""}})},
      // The telemetry sender keeps the default stop schedule and has no log files.
      {9, with(supervised, {{"name", "\"Tarnel VM metrics\""},
                            {"description", "\"Read-only VM telemetry over virtio-vsock\""},
                            {"command", "\"/usr/bin/python3\""},
                            {"command_args", "\"/usr/local/libexec/tarnel-metrics.py\""},
                            {"command_user", "\"alpine\""}})},
      {6, {{"respawn_delay", "2"}, {"respawn_max", "0"}}},
      {7, {{"net.ipv4.ip_forward", "1"}}},
  };
  for (std::size_t index : {2, 4, 9}) {
    // The three service files run under openrc-run.
    EXPECT_THAT(content(index), StartsWith("#!/sbin/openrc-run\n")) << entries[index].first;
  }
  for (const auto& [index, settings] : services) {
    // Exact map equality: a missing, changed or extra assignment fails.
    EXPECT_EQ(assignments(content(index)), settings) << entries[index].first;
  }

  EXPECT_EQ(toml_values(content(1)),
            (Settings{{"root", "\"/var/lib/buildkit\""},
                      {"grpc.address", "[\"unix:///run/buildkit/buildkitd.sock\"]"},
                      {"grpc.uid", "0"},
                      {"grpc.gid", "0"},
                      {"worker.oci.enabled", "false"},
                      {"worker.containerd.enabled", "true"},
                      {"worker.containerd.address", "\"/run/containerd/containerd.sock\""},
                      {"worker.containerd.namespace", "\"tarnel-buildkit\""},
                      {"worker.containerd.snapshotter", "\"overlayfs\""},
                      {"worker.containerd.platforms", "[\"linux/arm64\"]"}}));

  // Lets alpine run the agent proxy as root without a password, but only with one of the three
  // mode arguments.
  EXPECT_EQ(
      content(5),
      "permit nopass alpine as root cmd /usr/local/libexec/tarnel-agent-proxy args rpc\n"
      "permit nopass alpine as root cmd /usr/local/libexec/tarnel-agent-proxy args docker\n"
      "permit nopass alpine as root cmd /usr/local/libexec/tarnel-agent-proxy args buildkit\n");
  // The hourly job just execs the trim script from index 10.
  EXPECT_EQ(content(11), "#!/bin/sh\nexec /usr/local/sbin/tarnel-trim\n");
}

// Every guest call and every Docker or builder connection is a session on the daemon's one
// connection to the guest: the guest's sshd takes as many as the daemon's own limits let it open
// at once (the control socket's runtime calls, the monitor, a start's port commit and the two
// spare Docker transports besides the sockets' connections), and as many separate logins.
TEST_F(SeedTest, GuestSshdTakesEverySessionTheDaemonOpens) {
  const Document files = user_data_of(seed_)["write_files"];
  std::string settings;
  for (const auto& file : files) {
    if (file["path"] == "/etc/ssh/sshd_config.d/tarnel.conf") settings = file["content"];
  }
  std::smatch sessions;
  std::smatch startups;
  // The setting must sit on its own line after another line and be a plain number, so a value such
  // as 10:30:100 would not match.
  ASSERT_TRUE(std::regex_search(settings, sessions, std::regex("\nMaxSessions ([0-9]+)\n")))
      << settings;
  ASSERT_TRUE(std::regex_search(settings, startups, std::regex("\nMaxStartups ([0-9]+)\n")))
      << settings;
  const std::size_t opened_at_once =
      max_docker_connections + max_builder_connections + control::max_running_requests + 1 + 1 + 2;
  // Both limits must be at least that sum.
  EXPECT_GE(std::stoul(sessions[1]), opened_at_once);
  EXPECT_GE(std::stoul(startups[1]), opened_at_once);
}

TEST(ProvisioningMerge, KeepsWhatTheUserAddedAndIsIdempotent) {
  // A user's seed with its own file, a stale copy of a managed file, two commands and two
  // packages.
  Document user_data = {
      {"write_files",
       {{{"path", "/etc/motd"}, {"content", "hi"}},
        {{"path", "/usr/local/libexec/tarnel-agent-proxy"}, {"content", "old"}}}},
      {"runcmd", {command({"echo", "first"}), command({"rc-service", "crond", "start"})}},
      {"packages", {"vim", "python3"}},
  };
  ASSERT_TRUE(merge_provisioning(user_data));
  const Document& files = user_data["write_files"];
  // 14 is the user's motd plus 13 managed files. The stale proxy at index 1 is replaced in place,
  // not added twice.
  ASSERT_EQ(files.size(), 14u);
  EXPECT_EQ(files[0]["path"], "/etc/motd");
  EXPECT_EQ(files[1]["path"], "/usr/local/libexec/tarnel-agent-proxy");
  // guest_files()[3] is the agent proxy, fourth in the order the test above checks.
  EXPECT_EQ(files[1]["content"], guest_files()[3].content);
  EXPECT_EQ(files[1]["owner"], "root:root");

  const Document& runcmd = user_data["runcmd"];
  // Managed commands come first, and the user's two survive at 10 and 14.
  ASSERT_EQ(runcmd.size(), 15u);
  EXPECT_EQ(runcmd[0], command({"/usr/local/sbin/tarnel-install-agent"}));
  EXPECT_EQ(runcmd[10], command({"echo", "first"}));
  EXPECT_EQ(runcmd[14], command({"rc-service", "crond", "start"}));
  EXPECT_EQ(user_data["packages"].size(), 15u);
  EXPECT_EQ(user_data["packages"][1], "python3");

  Document again = user_data;
  // A second merge over its own output changes nothing.
  ASSERT_TRUE(merge_provisioning(again));
  EXPECT_EQ(again, user_data);
}

TEST(ProvisioningMerge, RefusesListsThatAreNotArrays) {
  for (const char* key : {"packages", "write_files", "runcmd"}) {
    // Each list key is given an object instead of an array.
    Document user_data = {{key, {{"a", 1}}}};
    auto merged = merge_provisioning(user_data);
    ASSERT_FALSE(merged) << key;
    EXPECT_EQ(merged.error().message(), std::string("VM seed ") + key + " must be an array");
  }
}

TEST_F(SeedTest, RefreshAdoptsAVmAndThenWritesNothing) {
  // seed.iso exists so the test can see whether refresh deletes it.
  write(vm_ / "seed.iso", "image");
  // The fixture's seed holds only user_key, so this refresh adopts the VM for daemon_key.
  ASSERT_TRUE(refresh(vm_, vm_id, daemon_key));
  EXPECT_FALSE(fs::exists(vm_ / "seed.iso"));

  Document meta_data = Document::parse(read(seed_ / "meta-data"));
  EXPECT_EQ(meta_data["instance-id"], current_managed_instance_id(vm_id, daemon_key));
  EXPECT_EQ(meta_data["local-hostname"], "alpine");
  EXPECT_THAT(meta_data["instance-id"].get<std::string>(),
              StartsWith("tarnel-managed:" + std::string(vm_id) + ":"));
  Document user_data = user_data_of(seed_);
  // The daemon's key is appended after the user's.
  EXPECT_EQ(user_data["users"][0]["ssh_authorized_keys"], Document::array({user_key, daemon_key}));
  EXPECT_EQ(user_data["ssh_deletekeys"], false);

  std::string user_data_text_before = read(seed_ / "user-data");
  // Nothing is left to change, so seed.iso stays and user-data stays byte-identical.
  write(vm_ / "seed.iso", "image");
  ASSERT_TRUE(refresh(vm_, vm_id, daemon_key));
  EXPECT_EQ(read(vm_ / "seed.iso"), "image");
  EXPECT_EQ(read(seed_ / "user-data"), user_data_text_before);
}

TEST_F(SeedTest, RefreshUpgradesEarlierGenerationsAndRefusesAnotherKey) {
  std::string base = managed_instance_base(vm_id, daemon_key);
  // meta-data from an older provisioning generation, carrying the managed base for this VM and
  // key.
  write(seed_ / "meta-data", "{\"instance-id\": \"" + base + ":provision-v4\"}");
  write(vm_ / "seed.iso", "image");
  ASSERT_TRUE(refresh(vm_, vm_id, daemon_key));
  // Refresh rewrites the suffix to the current generation and, having changed the seed, deletes
  // seed.iso.
  EXPECT_EQ(Document::parse(read(seed_ / "meta-data"))["instance-id"],
            base + ":provision-v6-development");
  EXPECT_FALSE(fs::exists(vm_ / "seed.iso"));

  std::string user_data_before = read(seed_ / "user-data");
  std::string meta_data_before = read(seed_ / "meta-data");
  // A key other than the one the VM was adopted with is refused, and nothing is written.
  auto refused = refresh(vm_, vm_id, user_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "daemon SSH private key does not match this VM; restore the original identity");
  EXPECT_EQ(read(seed_ / "user-data"), user_data_before);
  EXPECT_EQ(read(seed_ / "meta-data"), meta_data_before);
}

TEST_F(SeedTest, RefreshNamesWhatIsWrongWithASeed) {
  // The header must be exactly #cloud-config followed by a newline. A users value that is not an
  // array, or a top-level array, counts as no users array. These are checked before runcmd.
  struct Case {
    std::string user_data;
    std::string message;
  } cases[] = {
      {"#cloud-config", "unrecognized VM cloud-init seed"},
      {"#cloud-configx\n{}", "unrecognized VM cloud-init seed"},
      {"#cloud-config\n{\"users\": {}}", "VM seed has no users array"},
      {"#cloud-config\n[]", "VM seed has no users array"},
      {"#cloud-config\n{\"users\": [\"alpine\", {\"name\": \"root\"}]}",
       "VM seed has no alpine user"},
      {"#cloud-config\n{\"users\": [{\"name\": \"alpine\", \"ssh_authorized_keys\": \"k\"}]}",
       "VM seed has no SSH key list"},
      {"#cloud-config\n{\"users\": [{\"name\": \"alpine\", \"ssh_authorized_keys\": []}], "
       "\"runcmd\": {}}",
       "VM seed runcmd must be an array"},
  };
  for (const Case& c : cases) {
    write(seed_ / "user-data", c.user_data);
    auto refreshed = refresh(vm_, vm_id, daemon_key);
    ASSERT_FALSE(refreshed) << c.user_data;
    EXPECT_EQ(refreshed.error().message(), c.message) << c.user_data;
    // A refused seed is left exactly as written.
    EXPECT_EQ(read(seed_ / "user-data"), c.user_data);
  }
  // Trailing text after the JSON fails in the parser itself, with its parse_error message.
  write(seed_ / "user-data", "#cloud-config\n{} trailing");
  auto trailing = refresh(vm_, vm_id, daemon_key);
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().message(), StartsWith("[json.exception.parse_error"));
}

TEST_F(SeedTest, AgentIsStagedOnlyWhenItChanged) {
  // Staging needs agent bytes to copy.
  ASSERT_FALSE(guest_agent::compressed().empty());
  write(vm_ / "seed.iso", "image");
  // The first staging writes the agent and, since the seed changed, deletes seed.iso.
  ASSERT_TRUE(guest_agent::stage(seed_));
  EXPECT_FALSE(fs::exists(vm_ / "seed.iso"));
  std::string staged = read(seed_ / "tarnel-agent.gz");
  ASSERT_EQ(staged.size(), guest_agent::compressed().size());
  EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span(staged)), guest_agent::compressed()));
  // gzip's magic number: the build compressed the agent.
  EXPECT_THAT(staged, StartsWith("\x1f\x8b"));

  write(vm_ / "seed.iso", "image");
  // The same bytes are already staged, so nothing is written and seed.iso stays.
  ASSERT_TRUE(guest_agent::stage(seed_));
  EXPECT_EQ(read(vm_ / "seed.iso"), "image");

  // Different content at the staged path makes stage write the agent again.
  write(seed_ / "tarnel-agent.gz", "older agent");
  ASSERT_TRUE(guest_agent::stage(seed_));
  EXPECT_FALSE(fs::exists(vm_ / "seed.iso"));
  EXPECT_EQ(read(seed_ / "tarnel-agent.gz").size(), guest_agent::compressed().size());
}

}  // namespace
}  // namespace tarnel::daemon::seed
