/*
 * Checks how container_inspect and container_summary render a stored container as Docker-style
 * JSON. A ContainerView joins the ContainerRecord, holding create options and runtime facts, with
 * the process spec, a status string, the known networks and the volumes root. Fixture owns the
 * record and spec so each view it makes can point at them, and web() fills in one container with a
 * published port, limits, a bind, a volume and a network address.
 */
#include "guest-agent/containers/container_view.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent {
namespace {

using nlohmann::json;

struct Fixture {
  ContainerRecord record;
  json spec;
  ContainerView view() {
    // The view stores the addresses of record and spec, so it is valid only while this Fixture
    // lives; volumes are placed under the given root.
    ContainerView v{&record, &spec, "running", {}, "/var/lib/tarnel/volumes"};
    // The bridge network that record.addresses refers to, so inspect can report its ID.
    v.networks.emplace("bridge", NetworkRecord{"bridge", "net-id", "10.89.0.0/24", "tnbr0", {}});
    return v;
  }
};

Fixture web() {
  Fixture f;
  f.record.id = "0123456789abcdef0123456789abcdef";
  f.record.name = "web";
  f.record.image_id = "sha256:feed";
  // Times are nanoseconds since the epoch; the half second in created shows as .5 in Created and
  // is dropped in the summary's whole seconds.
  f.record.created = 1'700'000'000'500'000'000;
  f.record.started = 1'700'000'001'000'000'000;
  f.record.options.image = "busybox";
  f.record.options.ports = {{8080, 80, "tcp"}};
  f.record.options.exposed_ports = {{"53/udp"}};
  f.record.options.memory_mib = 512;
  f.record.options.cpus = 1.5;
  f.record.options.command = {"httpd", "-f"};
  // A read-only bind: inspect reports RW false for it, while the volume below, not read-only,
  // reports RW true.
  f.record.options.binds = {{{"/Users/me/site", "/www", true, false}}};
  f.record.options.volumes = {{"cache", "/cache", false}};
  f.record.addresses = {{"bridge", "10.89.0.2"}};
  f.record.restart_attempts = 2;
  // The spec's process args, not options.command, give Path, Args and the summary's command.
  f.spec = {{"hostname", "0123456789ab"},
            {"process", {{"args", {"/bin/httpd", "-f"}}, {"env", {"PATH=/bin"}}, {"cwd", "/"}}}};
  return f;
}

TEST(ContainerView, InspectObjectOfAContainerPublishingAPort) {
  auto f = web();
  const json inspected = container_inspect(f.view());
  EXPECT_EQ(inspected["Name"], "/web");
  EXPECT_EQ(inspected["Created"], "2023-11-14T22:13:20.5Z");
  // Path is the spec's first argument and Args the rest.
  EXPECT_EQ(inspected["Path"], "/bin/httpd");
  EXPECT_EQ(inspected["Args"], json::array({"-f"}));
  EXPECT_EQ(inspected["State"]["Status"], "running");
  EXPECT_EQ(inspected["State"]["Running"], true);
  // A container that has not finished reports the zero time.
  EXPECT_EQ(inspected["State"]["FinishedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(inspected["State"].contains("Health"));
  EXPECT_EQ(inspected["HostConfig"]["PortBindings"],
            json::parse(R"({"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}]})"));
  // Exposed ports join the declared 53/udp with the published 80/tcp.
  EXPECT_EQ(inspected["Config"]["ExposedPorts"], json::parse(R"({"53/udp": {}, "80/tcp": {}})"));
  // 512 MiB is 512 × 1048576 = 536870912 bytes, and 1.5 CPUs is 1.5 × 10^9 = 1500000000 NanoCpus.
  EXPECT_EQ(inspected["HostConfig"]["Memory"], 536870912);
  EXPECT_EQ(inspected["HostConfig"]["NanoCpus"], 1500000000);
  EXPECT_EQ(inspected["HostConfig"]["NetworkMode"], "bridge");
  // With no restart policy set, the name is empty and the retry count 0.
  EXPECT_EQ(inspected["HostConfig"]["RestartPolicy"],
            json::parse(R"({"Name": "", "MaximumRetryCount": 0})"));
  // What is bound: the host's loopback address only.
  EXPECT_EQ(inspected["NetworkSettings"]["Ports"],
            json::parse(R"({"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8080"}]})"));
  // The endpoint ID is the container's own ID.
  EXPECT_EQ(inspected["NetworkSettings"]["Networks"]["bridge"],
            json::parse(R"({"IPAddress": "10.89.0.2", "Aliases": [], "NetworkID": "net-id",
                            "EndpointID": "0123456789abcdef0123456789abcdef"})"));
  // A volume's source is the volumes root, then its name, then _data.
  EXPECT_EQ(inspected["Mounts"], json::parse(R"([
      {"Type": "bind", "Source": "/Users/me/site", "Destination": "/www", "RW": false,
       "Propagation": "rprivate"},
      {"Type": "volume", "Name": "cache", "Source": "/var/lib/tarnel/volumes/cache/_data",
       "Destination": "/cache", "RW": true, "Driver": "local"}])"));
  EXPECT_EQ(inspected["Config"]["Hostname"], "0123456789ab");
  // RestartCount comes from the record's restart_attempts.
  EXPECT_EQ(inspected["RestartCount"], 2);
}

// A Health object appears only with a healthcheck, its FailingStreak taken from health_failures;
// an empty args list leaves out both Path and Args rather than giving empty values.
TEST(ContainerView, HealthOnlyWithACheckAndPathAbsentWithoutArguments) {
  auto f = web();
  f.record.options.healthcheck = Healthcheck{{"CMD", "true"}, 0, 0, 0, 0};
  f.record.health_status = "unhealthy";
  f.record.health_failures = 3;
  f.spec["process"]["args"] = json::array();
  const json inspected = container_inspect(f.view());
  EXPECT_EQ(inspected["State"]["Health"],
            json::parse(R"({"Status": "unhealthy", "FailingStreak": 3, "Log": []})"));
  EXPECT_FALSE(inspected.contains("Path"));
  EXPECT_FALSE(inspected.contains("Args"));
}

TEST(ContainerView, SummaryJoinsTheCommandAndCountsSeconds) {
  auto f = web();
  // The summary joins the spec args with spaces into /bin/httpd -f and gives created in whole
  // seconds: 1700000000500000000 ns becomes 1700000000.
  const json summary = container_summary(f.view());
  EXPECT_EQ(summary, json::parse(R"({
      "id": "0123456789abcdef0123456789abcdef", "name": "web", "image": "busybox",
      "state": "running", "exit_code": 0,
      "ports": [{"host_port": 8080, "container_port": 80, "protocol": "tcp"}],
      "labels": {}, "created": 1700000000, "image_id": "sha256:feed",
      "command": "/bin/httpd -f"})"));
}

}  // namespace
}  // namespace tarnel::agent
