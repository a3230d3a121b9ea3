/*
 * Checks translate_create, which turns a Docker create body into the runtime's create options.
 * encode_create_options then encodes those options as JSON so that single members can be compared.
 * Each case merges a patch into the body the Docker CLI sends, so every default field is present
 * in every case. Accepted patches are checked member by member. Refused patches are checked by
 * their exact error text.
 */
#include <gtest/gtest.h>

#include "guest-agent/docker/create_translation.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// What `docker run -d -p 8080:80 --name web busybox` sends, default fields included.
json cli_body() {
  // Every field here has the CLI's neutral value. Translation must accept all of them, so a
  // refusal case has to change a value for a refusal to appear.
  return json::parse(R"({
    "Hostname": "", "Domainname": "", "User": "", "AttachStdin": false, "AttachStdout": false,
    "AttachStderr": false, "ExposedPorts": {"80/tcp": {}}, "Tty": false, "OpenStdin": false,
    "StdinOnce": false, "Env": null, "Cmd": ["sleep", "60"], "Image": "busybox", "Volumes": {},
    "WorkingDir": "", "Entrypoint": null, "OnBuild": null, "Labels": {},
    "HostConfig": {
      "Binds": null, "ContainerIDFile": "", "LogConfig": {"Type": "", "Config": {}},
      "NetworkMode": "default", "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]},
      "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0}, "AutoRemove": false,
      "VolumeDriver": "", "VolumesFrom": null, "ConsoleSize": [40, 120], "CapAdd": null,
      "CapDrop": null, "CgroupnsMode": "", "Dns": [], "DnsOptions": [], "DnsSearch": [],
      "ExtraHosts": null, "GroupAdd": null, "IpcMode": "", "Cgroup": "", "Links": null,
      "OomScoreAdj": 0, "PidMode": "", "Privileged": false, "PublishAllPorts": false,
      "ReadonlyRootfs": false, "SecurityOpt": null, "UTSMode": "", "UsernsMode": "",
      "ShmSize": 0, "Isolation": "", "CpuShares": 0, "Memory": 0, "NanoCpus": 0,
      "CgroupParent": "", "BlkioWeight": 0, "BlkioWeightDevice": [], "CpuPeriod": 0,
      "CpuQuota": 0, "CpusetCpus": "", "Devices": [], "MemorySwappiness": null,
      "PidsLimit": null, "Ulimits": [], "MaskedPaths": null, "ReadonlyPaths": null},
    "NetworkingConfig": {"EndpointsConfig": {"default": {"IPAMConfig": null, "Links": null,
      "Aliases": null, "MacAddress": "", "DriverOpts": null, "GwPriority": 0, "NetworkID": "",
      "EndpointID": "", "Gateway": "", "IPAddress": "", "DNSNames": null}}}
  })");
}

// The body with `patch` merged in.
json with(const json& patch) {
  json body = cli_body();
  // merge_patch merges objects recursively, replaces arrays whole and removes a key whose patch
  // value is null. That is how `{"NetworkingConfig", nullptr}` below removes the default endpoint.
  body.merge_patch(patch);
  return body;
}

TEST(DockerCreate, ACliBodyWithItsDefaultsTranslates) {
  // The container name comes as a separate argument, not from the body.
  auto options = translate_create(cli_body(), "web");
  ASSERT_TRUE(options) << options.error().message();
  const json encoded = encode_create_options(*options);
  EXPECT_EQ(encoded["image"], "busybox");
  EXPECT_EQ(encoded["name"], "web");
  EXPECT_EQ(encoded["command"], json({"sleep", "60"}));
  // The key "80/tcp" is split into port 80 and protocol "tcp", and the string HostPort "8080"
  // becomes the integer 8080.
  EXPECT_EQ(encoded["ports"],
            json::parse(R"([{"container_port":80,"host_port":8080,"protocol":"tcp"}])"));
  EXPECT_EQ(encoded["restart"], "no");
  // NetworkMode "default" and its "default" endpoint both map to the "bridge" network, with no
  // aliases.
  EXPECT_EQ(encoded["networks"], json({{"bridge", json::array()}}));
  // The options the adapter makes must also pass the runtime's own check.
  EXPECT_TRUE(validate_create_options(*options)) << "the runtime takes what the adapter made";
}

TEST(DockerCreate, OptionsTranslate) {
  struct Case {
    std::string name;
    json patch;
    std::string member;
    json expected;
  };
  // Memory: 6 MiB + 1 byte (6291457 bytes) rounds up to 7 MiB, while exactly 6 MiB gives 6.
  // NanoCpus 1,500,000,000 / 1e9 gives 1.5. A CpuQuota of 50,000 with CpuPeriod 0 gives 0.5, so
  // the default period works out to 100,000. In "binds", the named volume "data:/data" already
  // covers the "/data" entry in Volumes, so no second volume is added, and the host path goes to
  // `binds` instead.
  const std::vector<Case> cases{
      {"memory rounds up", {{"HostConfig", {{"Memory", 6 * 1'048'576 + 1}}}}, "memory_mib", 7},
      {"nano cpus", {{"HostConfig", {{"NanoCpus", 1'500'000'000}}}}, "cpus", 1.5},
      {"quota, default period", {{"HostConfig", {{"CpuQuota", 50'000}}}}, "cpus", 0.5},
      {"on-failure retries",
       {{"HostConfig", {{"RestartPolicy", {{"Name", "on-failure"}, {"MaximumRetryCount", 3}}}}}},
       "restart",
       "on-failure:3"},
      {"binds",
       {{"HostConfig", {{"Binds", {"/srv/site:/usr/share/site:ro", "data:/data"}}}},
        {"Volumes", {{"/data", json::object()}}}},
       "volumes",
       json::parse(R"([{"read_only":false,"source":"data","target":"/data"}])")},
      {"host binds",
       {{"HostConfig", {{"Binds", {"/srv/site:/site:ro"}}}}},
       "binds",
       json::parse(
           R"([{"create_host_path":true,"read_only":true,"source":"/srv/site","target":"/site"}])")},
      {"mounts",
       {{"HostConfig",
         {{"Mounts",
           {{{"Type", "volume"},
             {"Source", "db"},
             {"Target", "/db"},
             {"ReadOnly", true},
             {"VolumeOptions", json::object()}}}}}}},
       "volumes",
       json::parse(R"([{"read_only":true,"source":"db","target":"/db"}])")},
      // Anonymous volumes, which the runtime names: `-v /path`, a bind of a target alone, a
      // volume mount without a source.
      {"anonymous volumes",
       {{"Volumes", {{"/cache", json::object()}}},
        {"HostConfig",
         {{"Binds", {"/logs"}}, {"Mounts", {{{"Type", "volume"}, {"Target", "/db"}}}}}}},
       "volumes",
       json::parse(R"([{"read_only":false,"source":"","target":"/logs"},
                       {"read_only":false,"source":"","target":"/db"},
                       {"read_only":false,"source":"","target":"/cache"}])")},
      {"default endpoint with aliases",
       {{"NetworkingConfig", {{"EndpointsConfig", {{"default", {{"Aliases", {"db"}}}}}}}}},
       "networks",
       json{{"bridge", {"db"}}}},
      {"network mode names a network",
       {{"HostConfig", {{"NetworkMode", "app_default"}}}, {"NetworkingConfig", nullptr}},
       "networks",
       json{{"app_default", json::array()}}},
      {"bridge mode is the default network",
       {{"HostConfig", {{"NetworkMode", "bridge"}}}},
       "networks",
       json{{"bridge", json::array()}}},
      {"healthcheck",
       {{"Healthcheck",
         {{"Test", {"CMD-SHELL", "true"}}, {"Interval", 1'000'000'000}, {"Retries", 3}}}},
       "healthcheck",
       json::parse(
           R"({"interval":1000000000,"retries":3,"start_period":0,"test":["CMD-SHELL","true"],"timeout":0})")},
      {"terminal size", {{"Tty", true}}, "width", 120},
      {"the least memory limit", {{"HostConfig", {{"Memory", 6 * 1'048'576}}}}, "memory_mib", 6},
      {"no memory limit", {{"HostConfig", {{"Memory", 0}}}}, "memory_mib", 0},
      {"no CPU quota", {{"HostConfig", {{"CpuQuota", -1}}}}, "cpus", 0.0},
      {"own cgroup namespace",
       {{"HostConfig", {{"CgroupnsMode", "private"}}}},
       "cgroupns",
       "private"},
      {"the guest's cgroup namespace",
       {{"HostConfig", {{"CgroupnsMode", "host"}}}},
       "cgroupns",
       "host"},
      {"cgroup namespace left alone", json::object(), "cgroupns", nullptr},
      {"default system call filter", json::object(), "seccomp", nullptr},
      {"no system call filter",
       {{"HostConfig", {{"SecurityOpt", {"no-new-privileges", "seccomp=unconfined"}}}}},
       "seccomp",
       "unconfined"},
      {"no system call filter, older spelling",
       {{"HostConfig", {{"SecurityOpt", {"seccomp:unconfined"}}}}},
       "seccomp",
       "unconfined"},
      {"links as compose and the CLI send them",
       {{"HostConfig", {{"Links", {"shop_db_1:db", "/cache:/app/memo", "queue"}}}}},
       "links",
       json{{"db", "shop_db_1"}, {"memo", "cache"}, {"queue", "queue"}}},
  };
  for (const auto& c : cases) {
    // Each case gets an empty name, since only the patched member is compared.
    auto options = translate_create(with(c.patch), "");
    ASSERT_TRUE(options) << c.name << ": " << options.error().message();
    EXPECT_EQ(encode_create_options(*options)[c.member], c.expected) << c.name;
  }
}

TEST(DockerCreate, RefusalsNameTheOption) {
  const std::vector<std::pair<json, std::string>> cases{
      {{{"NetworkDisabled", true}}, "unsupported disabled network"},
      {{{"StopSignal", "SIGINT"}}, "unsupported domain name or custom stop signal"},
      {{{"StopTimeout", 5}}, "unsupported custom stop timeout"},
      {{{"HostConfig", {{"Init", true}}}}, "unsupported init process"},
      {{{"HostConfig", {{"ShmSize", 67'108'864}}}}, "unsupported custom shared memory size"},
      {{{"HostConfig", {{"LogConfig", {{"Type", "syslog"}}}}}}, "unsupported logging driver"},
      {{{"HostConfig", {{"LogConfig", {{"Config", {{"max-size", "1m"}}}}}}}},
       "unsupported logging options"},
      {{{"HostConfig", {{"NetworkMode", "host"}}}}, "unsupported network mode \"host\""},
      {{{"HostConfig", {{"NetworkMode", "container:web"}}}},
       "unsupported network mode \"container:web\""},
      {{{"NetworkingConfig", {{"EndpointsConfig", {{"bridge", {{"IPAddress", "10.89.0.9"}}}}}}}},
       "unsupported network endpoint option IPAddress"},
      {{{"HostConfig", {{"PortBindings", {{"80/sctp", json::array()}}}}}},
       "only TCP port mappings are supported"},
      {{{"HostConfig", {{"PortBindings", {{"http", json::array()}}}}}}, "invalid container port"},
      {{{"HostConfig", {{"PortBindings", {{"53/udp", {{{"HostPort", "53"}}}}}}}}},
       "only TCP port mappings are supported"},
      {{{"HostConfig",
         {{"PortBindings", {{"80/tcp", {{{"HostIp", "10.0.0.1"}, {"HostPort", "80"}}}}}}}}},
       "only localhost host port bindings are supported"},
      {{{"HostConfig", {{"PortBindings", {{"80/tcp", {{{"HostPort", ""}}}}}}}}},
       "invalid host port; automatic port allocation is unsupported"},
      {{{"HostConfig", {{"PortBindings", {{"80/tcp", {{{"HostPort", "70000"}}}}}}}}},
       "invalid host port; automatic port allocation is unsupported"},
      {{{"HostConfig", {{"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 2}}}}}},
       "invalid restart retry limit"},
      {{{"HostConfig", {{"Binds", {"relative/dir:/x"}}}}},
       "invalid mount: only named volumes with absolute targets are supported"},
      {{{"HostConfig", {{"Binds", {"data:relative"}}}}},
       "invalid mount: only named volumes with absolute targets are supported"},
      {{{"HostConfig", {{"Binds", {"data:/data:z"}}}}}, "unsupported volume mount mode"},
      {{{"HostConfig", {{"Mounts", {{{"Type", "bind"}, {"Source", "/srv"}, {"Target", "/x"}}}}}}},
       "invalid mount: only named volumes with absolute targets are supported"},
      {{{"HostConfig",
         {{"Mounts",
           {{{"Type", "volume"},
             {"Source", "d"},
             {"Target", "/x"},
             {"VolumeOptions", {{"NoCopy", true}}}}}}}}},
       "unsupported mount options"},
      {{{"Healthcheck", {{"Test", {"CMD", "true"}}, {"StartInterval", 1'000'000'000}}}},
       "unsupported healthcheck start interval"},
      {{{"MacAddress", "02:42:ac:11:00:02"}}, "unsupported container option MacAddress"},
      {{{"HostConfig", {{"Privileged", true}}}}, "unsupported HostConfig.Privileged"},
      {{{"HostConfig", {{"CapAdd", {"NET_ADMIN"}}}}}, "unsupported HostConfig.CapAdd"},
      // Values that are set are honoured or refused by name, never dropped.
      {{{"HostConfig", {{"Memory", -5}}}}, "invalid Memory: the least memory limit is 6 MiB"},
      {{{"HostConfig", {{"Memory", 6 * 1'048'576 - 1}}}},
       "invalid Memory: the least memory limit is 6 MiB"},
      {{{"HostConfig", {{"NanoCpus", -1}}}}, "invalid resource limit"},
      {{{"HostConfig", {{"CpuQuota", -2}}}}, "invalid resource limit"},
      {{{"HostConfig", {{"CgroupnsMode", "shared"}}}}, "invalid CgroupnsMode \"shared\""},
      {{{"HostConfig", {{"SecurityOpt", {"seccomp=/etc/profile.json"}}}}},
       "unsupported security option \"seccomp=/etc/profile.json\""},
      {{{"HostConfig", {{"SecurityOpt", {"apparmor=unconfined"}}}}},
       "unsupported security option \"apparmor=unconfined\""},
      {{{"HostConfig", {{"Links", {":db"}}}}}, "invalid link \":db\""},
  };
  for (const auto& [patch, message] : cases) {
    auto options = translate_create(with(patch), "");
    ASSERT_FALSE(options) << patch.dump();
    EXPECT_EQ(options.error().message(), message) << patch.dump();
  }
}

}  // namespace
}  // namespace tarnel::agent::docker
