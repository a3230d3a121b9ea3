/*
 * Checks the guest agent's Docker-compatible views of container data. render_stats turns cgroup v1
 * or v2 metrics plus a StatsContext into a Docker stats sample, and it links samples by taking the
 * previous one as an argument. container_listed applies list filters to a container summary and
 * its inspect document, and container_list_entry builds one list entry from the same pair.
 * human_duration and status_text produce Docker's status wording. The stats tests feed the first
 * sample back in as the previous one, and the list and status tests fix the clock with from_time_t
 * so that relative times are exact.
 */
#include <gtest/gtest.h>

#include "guest-agent/docker/container_list.hpp"
#include "guest-agent/docker/container_stats.hpp"
#include "guest-agent/docker/container_status.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// The fourth to sixth values come back in the samples below as system_cpu_usage, online_cpus and,
// for cgroup v1, the memory limit.
const StatsContext context{"abc",         "/web", "2026-12-13T10:00:01.000000000Z",
                           5'000'000'000, 2,      1'073'741'824};

TEST(DockerStats, CgroupV1MetricsWithNumbersAsText) {
  // Every number here is JSON text, and the expectations check that each is rendered as a JSON
  // number: "2000" becomes 2000 and "70" becomes 70.
  const json metrics = json::parse(R"({
    "pids": {"current": "3", "limit": "0"},
    "cpu": {"usage": {"total": "2000", "kernel": "500", "user": "1500", "per_cpu": ["1000", "1000"]},
            "throttling": {"periods": "4", "throttled_periods": "1", "throttled_time": "70"}},
    "memory": {"usage": {"usage": "4096", "limit": "9223372036854771712", "max": "8192"},
               "cache": "100", "total_inactive_file": "50"},
    "network": [{"name": "eth0", "rx_bytes": "10", "tx_bytes": "20"}]})");
  // With no previous sample, preread is the zero time and precpu_stats is an empty object.
  const json first = render_stats(metrics, context, nullptr);
  EXPECT_EQ(first["preread"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(first["precpu_stats"], json::object());
  EXPECT_EQ(first["cpu_stats"]["cpu_usage"]["total_usage"], 2000);
  EXPECT_EQ(first["cpu_stats"]["cpu_usage"]["percpu_usage"], json({1000, 1000}));
  EXPECT_EQ(first["cpu_stats"]["system_cpu_usage"], 5'000'000'000u);
  EXPECT_EQ(first["cpu_stats"]["online_cpus"], 2);
  EXPECT_EQ(first["cpu_stats"]["throttling_data"]["throttled_time"], 70);
  EXPECT_EQ(first["memory_stats"]["usage"], 4096);
  EXPECT_EQ(first["memory_stats"]["limit"], 1'073'741'824);  // the guest's memory, not "unlimited"
  EXPECT_EQ(first["memory_stats"]["stats"], json({{"cache", 100}, {"total_inactive_file", 50}}));
  EXPECT_EQ(first["pids_stats"], json({{"current", 3}, {"limit", 0}}));
  EXPECT_EQ(first["networks"]["eth0"]["rx_bytes"], 10);
  // Passing the first sample as the previous one moves its cpu_stats into precpu_stats and its
  // read time into preread, so the two samples can be compared.
  const json second = render_stats(metrics, context, first);
  EXPECT_EQ(second["precpu_stats"], first["cpu_stats"]);
  EXPECT_EQ(second["preread"], first["read"]);
}

TEST(DockerStats, CgroupV2MetricsAndSamplesAlreadyInDockerShape) {
  // cgroup v2 gives CPU times in microseconds and the sample carries nanoseconds, so usage_usec 7
  // becomes total_usage 7000, system_usec 2 becomes usage_in_kernelmode 2000 and throttled_usec 4
  // becomes throttled_time 4000.
  const json metrics = json::parse(R"({
    "cpu": {"usage_usec": 7, "user_usec": 5, "system_usec": 2, "nr_periods": 3,
            "nr_throttled": 1, "throttled_usec": 4},
    "memory": {"usage": 300, "usage_limit": 1000, "max_usage": 400}})");
  const json sample = render_stats(metrics, context, nullptr);
  EXPECT_EQ(
      sample["cpu_stats"]["cpu_usage"],
      json({{"total_usage", 7000}, {"usage_in_kernelmode", 2000}, {"usage_in_usermode", 5000}}));
  EXPECT_EQ(sample["cpu_stats"]["throttling_data"],
            json({{"periods", 3}, {"throttled_periods", 1}, {"throttled_time", 4000}}));
  // The v2 usage_limit of 1000 stays as the limit, while the v1 case above got the context's
  // memory size instead.
  EXPECT_EQ(sample["memory_stats"]["limit"], 1000);
  // Input that already has a cpu_stats member comes back unchanged, and the context adds nothing
  // to it.
  const json docker_shaped{{"cpu_stats", {{"x", 1}}}};
  EXPECT_EQ(render_stats(docker_shaped, context, nullptr), docker_shaped);
}

TEST(DockerContainerList, FiltersAndShape) {
  const json summary = json::parse(R"({"id": "abc123", "name": "web", "image": "busybox",
    "state": "exited", "exit_code": 137, "labels": {"tier": "front"}, "created": 5,
    "ports": [{"host_port": 8080, "container_port": 80, "protocol": "tcp"}], "command": "sh"})");
  const json inspect = json::parse(R"({"State": {"Status": "exited", "ExitCode": 137,
    "StartedAt": "2026-01-01T10:00:00Z", "FinishedAt": "2026-01-01T11:00:00.25Z",
    "Health": {"Status": "unhealthy"}}, "HostConfig": {"Memory": 0}, "Mounts": []})");
  struct Case {
    bool all;
    std::string filters;
    bool listed;
  };
  // Each case gives the all flag, the filters as JSON text, and whether the exited container (code
  // 137, unhealthy, label tier=front) is listed.
  const std::vector<Case> cases{
      {false, "", false},  // not running
      {true, "", true},
      {false, R"({"status":["exited"]})", true},  // a status filter looks at every state
      {true, R"({"name":["we"],"id":["abc"],"exited":["137"],"ancestor":["busybox"]})", true},
      {true, R"({"name":["/web"]})", true},
      {true, R"({"health":["unhealthy"],"label":["tier=front"]})", true},
      {true, R"({"label":["tier=back"]})", false},
      {true, R"({"exited":["0","1"]})", false},
  };
  for (const auto& c : cases) {
    // An empty filters text parses as no filters at all.
    auto filters = parse_container_filters(c.filters);
    ASSERT_TRUE(filters) << c.filters;
    EXPECT_EQ(container_listed(summary, inspect, c.all, *filters), c.listed) << c.filters;
  }
  // The clock is set five seconds past the now used further down, and FinishedAt is a quarter
  // second after that now, yet the status below reads 5 seconds ago.
  const json entry = container_list_entry(summary, inspect,
                                          std::chrono::system_clock::from_time_t(1767265200 + 5));
  EXPECT_EQ(entry["Names"], json({"/web"}));
  // The summary's host_port becomes PublicPort and container_port becomes PrivatePort, with the IP
  // set to 127.0.0.1.
  EXPECT_EQ(entry["Ports"],
            json::parse(R"([{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}])"));
  EXPECT_EQ(entry["Status"], "Exited (137) 5 seconds ago");
  EXPECT_EQ(entry["HostConfig"], inspect["HostConfig"]);
  // A filter key outside the supported set is refused at parse time, and the message names the
  // key.
  EXPECT_EQ(parse_container_filters(R"({"network":["x"]})").error().message(),
            "unsupported filter \"network\"");
}

// Docker's clients show these texts as they stand; scripts and tests read them.
TEST(DockerContainerStatus, InDockersWords) {
  using std::chrono::seconds;
  // The pairs sit around changes of wording: 60 and 119 s both read About a minute, 3600 and 5399
  // s About an hour, and 5400 s is the first "2 hours". 48 hours is days, while 15, 61 and 731
  // days show weeks, months and years.
  const std::pair<std::int64_t, const char*> spans[] = {
      {0, "Less than a second"}, {1, "1 second"},         {59, "59 seconds"},
      {60, "About a minute"},    {119, "About a minute"}, {3599, "59 minutes"},
      {3600, "About an hour"},   {5399, "About an hour"}, {5400, "2 hours"},
      {47 * 3600, "47 hours"},   {48 * 3600, "2 days"},   {15 * 86400, "2 weeks"},
      {61 * 86400, "2 months"},  {731 * 86400, "2 years"}};
  for (const auto& [span, text] : spans) EXPECT_EQ(human_duration(seconds(span)), text) << span;

  const auto now = std::chrono::system_clock::from_time_t(1767265200);  // 2026-01-01T11:00:00Z
  // Wraps the given State object under a "State" member, the way an inspect document holds it.
  const auto state = [](const char* json_text) { return json{{"State", json::parse(json_text)}}; };
  // Up spans run from StartedAt to now, so 10:57 gives 3 minutes and 09:00 gives 2 hours. Health
  // and pause appear in parentheses, a created container shows just Created, and an exit 60
  // seconds before now reads About a minute ago.
  const std::pair<json, const char*> states[] = {
      {state(R"({"Status": "running", "StartedAt": "2026-01-01T10:57:00Z"})"), "Up 3 minutes"},
      {state(R"({"Status": "running", "StartedAt": "2026-01-01T10:57:00Z",
                 "Health": {"Status": "healthy"}})"),
       "Up 3 minutes (healthy)"},
      {state(R"({"Status": "running", "StartedAt": "2026-01-01T11:00:00Z",
                 "Health": {"Status": "starting"}})"),
       "Up Less than a second (health: starting)"},
      {state(R"({"Status": "paused", "StartedAt": "2026-01-01T09:00:00Z"})"),
       "Up 2 hours (Paused)"},
      {state(R"({"Status": "created", "StartedAt": "0001-01-01T00:00:00Z"})"), "Created"},
      {state(R"({"Status": "exited", "ExitCode": 3, "StartedAt": "2026-01-01T10:00:00Z",
                 "FinishedAt": "2026-01-01T10:59:00Z"})"),
       "Exited (3) About a minute ago"},
  };
  for (const auto& [inspect, text] : states) EXPECT_EQ(status_text(inspect, now), text) << inspect;
}

}  // namespace
}  // namespace tarnel::agent::docker
