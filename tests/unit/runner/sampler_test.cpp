/*
 * Tests decode_guest_sample and Sampler. Decoding checks the JSON shape and types. Sampler::ingest
 * then checks plausibility against the memory and disk caps given at construction, keeps the last
 * accepted sample with its receive time, and derives a CPU share only from the previous sample of
 * the same boot taken at most 6 seconds earlier. Most cases start from sample_json and change or
 * drop one member.
 */
#include "daemon/runner/sampler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "daemon/runner/guest_sample.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon::runner {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The caps: 512 MiB of memory and 2 GiB of disk. The baseline sample sits exactly at both.
constexpr std::uint64_t memory_limit = 512ull << 20;
constexpr std::uint64_t disk_limit = 2ull << 30;

// Memory is at the cap with half available; disk is at the cap with a quarter free.
json sample_json() {
  return {
      {"version", 1},
      {"ipv4", "192.168.64.3"},
      {"boot_id", "b0e5c0f2-4a11-4bd5-9d4e-7d6d0f0f1a2b"},
      {"cpu_total", 1000},
      {"cpu_idle", 900},
      {"memory_total_bytes", memory_limit},
      {"memory_available_bytes", memory_limit / 2},
      {"disk_total_bytes", disk_limit},
      {"disk_free_bytes", disk_limit / 4},
      {"uptime_seconds", 42},
  };
}

// Every check a telemetry line passes before the sampler takes it: the decoder's types, then
// the plausibility rules against the VM's caps.
TEST(GuestSampleChecks, OnlyWellFormedBelievableSamplesAreTaken) {
  // undecodable fails in decode_guest_sample; rejected decodes but is refused by ingest.
  enum Outcome { accepted, undecodable, rejected };
  struct Case {
    const char* what;
    std::string line;
    Outcome outcome;
  };
  // Baseline with one member replaced; without drops one member instead.
  const auto with = [](const char* member, json value) {
    auto sample = sample_json();
    sample[member] = std::move(value);
    return sample.dump();
  };
  const auto without = [](const char* member) {
    auto sample = sample_json();
    sample.erase(member);
    return sample.dump();
  };
  // Boundaries come in pairs: a 64-byte boot id is taken and a 65-byte one rejected, and idle
  // equal to total is taken while idle 1001 is rejected. Version 2 decodes but is rejected, while
  // a version of 1 << 32 does not decode at all.
  const Case cases[] = {
      {"as the guest sends it", sample_json().dump(), accepted},
      {"white space after the object", sample_json().dump() + " \r\n\t", accepted},
      {"unknown members", with("load", "high"), accepted},
      {"no address", without("ipv4"), accepted},
      {"null address", with("ipv4", nullptr), accepted},
      {"memory and disk at the caps", with("memory_available_bytes", 0), accepted},
      {"cpu idle equal to total", with("cpu_idle", 1000), accepted},
      {"boot id of 64 bytes", with("boot_id", std::string(64, 'b')), accepted},
      {"free equal to total", with("disk_free_bytes", disk_limit), accepted},
      {"text after the object", sample_json().dump() + " {}", undecodable},
      {"not an object", "[1]", undecodable},
      {"not JSON", "version=1", undecodable},
      {"missing figure", without("uptime_seconds"), undecodable},
      {"missing boot id", without("boot_id"), undecodable},
      {"negative figure", with("cpu_total", -1), undecodable},
      {"fractional figure", with("memory_total_bytes", 1.5), undecodable},
      {"figure as text", with("disk_total_bytes", "1"), undecodable},
      {"version beyond 32 bits", with("version", 1ull << 32), undecodable},
      {"address not dotted decimal", with("ipv4", "192.168.64"), undecodable},
      {"address of another kind", with("ipv4", "fe80::1"), undecodable},
      {"version 2", with("version", 2), rejected},
      {"empty boot id", with("boot_id", ""), rejected},
      {"boot id of 65 bytes", with("boot_id", std::string(65, 'b')), rejected},
      {"idle above total", with("cpu_idle", 1001), rejected},
      {"no memory", with("memory_total_bytes", 0), rejected},
      {"memory above the cap", with("memory_total_bytes", memory_limit + 1), rejected},
      {"available above total", with("memory_available_bytes", memory_limit + 1), rejected},
      {"no disk", with("disk_total_bytes", 0), rejected},
      {"disk above the capacity", with("disk_total_bytes", disk_limit + 1), rejected},
      {"free above total", with("disk_free_bytes", disk_limit + 1), rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sampler per case keeps earlier samples from affecting the checks.
    Sampler sampler(memory_limit, disk_limit);
    auto sample = decode_guest_sample(c.line);
    ASSERT_EQ(sample.has_value(), c.outcome != undecodable);
    if (!sample) continue;
    auto taken = sampler.ingest(*sample, MonotonicTime{});
    EXPECT_EQ(taken.has_value(), c.outcome == accepted);
    if (!taken) {
      EXPECT_EQ(taken.error().message(), "invalid guest metrics sample");
      // A refused first sample leaves the sampler with no last sample.
      EXPECT_FALSE(sampler.last());
    }
  }
}

TEST(GuestSampleChecks, DecodedFiguresAndAddress) {
  auto sample = decode_guest_sample(sample_json().dump());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->ipv4->to_string(), "192.168.64.3");
  Sampler sampler(memory_limit, disk_limit);
  ASSERT_TRUE(sampler.ingest(*sample, MonotonicTime{}));
  // Used memory is total minus available: 512 − 256 = 256 MiB. Used disk is 2 GiB minus 512 MiB
  // free, or 1.5 GiB. A single sample gives no CPU share.
  auto figures = sampler.last()->figures();
  EXPECT_EQ(figures.memory_used_bytes, memory_limit / 2);
  EXPECT_EQ(figures.memory_total_bytes, memory_limit);
  EXPECT_EQ(figures.disk_used_bytes, disk_limit - disk_limit / 4);
  EXPECT_EQ(figures.disk_total_bytes, disk_limit);
  EXPECT_EQ(figures.uptime_seconds, 42u);
  EXPECT_FALSE(figures.cpu_usage_percent);
}

// A rejected sample leaves the previous one in force.
TEST(GuestSampleChecks, ARejectedSampleKeepsThePreviousOne) {
  Sampler sampler(memory_limit, disk_limit);
  ASSERT_TRUE(sampler.ingest(*decode_guest_sample(sample_json().dump()), MonotonicTime{}));
  auto bad = sample_json();
  bad["memory_total_bytes"] = memory_limit + 1;
  bad["uptime_seconds"] = 44;
  // The rejected sample, taken 2 s later, must leave both the earlier uptime of 42 and its receive
  // time in place.
  EXPECT_FALSE(sampler.ingest(*decode_guest_sample(bad.dump()), MonotonicTime{} + seconds(2)));
  EXPECT_EQ(sampler.last()->sample.uptime_seconds, 42u);
  EXPECT_EQ(sampler.last()->received, MonotonicTime{});
}

TEST(CpuShare, ComputedAgainstTheLastSampleOfTheSameBoot) {
  struct Sample {
    const char* boot_id;
    std::uint64_t total, idle;
    int at_seconds;
  };
  struct Case {
    const char* what;
    Sample first, second;
    std::optional<double> share;
  };
  // Share = (Δtotal − Δidle) / Δtotal. For 2 s apart, Δtotal = 200 and Δidle = 150, so 50/200 =
  // 25%; all busy gives (100 − 0)/100 = 100%. There is no share when the samples are more than 6 s
  // apart, come from different boots, when a counter goes backwards, when there are no ticks, or
  // when idle grows more than total.
  const Case cases[] = {
      {"2 s apart", {"a", 1000, 900, 0}, {"a", 1200, 1050, 2}, 25.0},
      {"6 s apart still counts", {"a", 1000, 900, 0}, {"a", 1200, 1050, 6}, 25.0},
      {"more than 6 s apart", {"a", 1000, 900, 0}, {"a", 1200, 1050, 7}, std::nullopt},
      {"after a reboot", {"a", 1000, 900, 0}, {"b", 1200, 1050, 2}, std::nullopt},
      {"total went back", {"a", 1000, 900, 0}, {"a", 999, 900, 2}, std::nullopt},
      {"idle went back", {"a", 1000, 900, 0}, {"a", 1200, 899, 2}, std::nullopt},
      {"no ticks", {"a", 1000, 900, 0}, {"a", 1000, 900, 2}, std::nullopt},
      {"idle grew more than total", {"a", 1000, 500, 0}, {"a", 1100, 700, 2}, std::nullopt},
      {"all busy", {"a", 1000, 900, 0}, {"a", 1100, 900, 2}, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sampler sampler(memory_limit, disk_limit);
    for (const Sample& s : {c.first, c.second}) {
      auto json = sample_json();
      json["boot_id"] = s.boot_id;
      json["cpu_total"] = s.total;
      json["cpu_idle"] = s.idle;
      ASSERT_TRUE(sampler.ingest(*decode_guest_sample(json.dump()),
                                 MonotonicTime{} + seconds(s.at_seconds)));
    }
    EXPECT_EQ(sampler.last()->cpu_usage_percent, c.share);
  }
}

// The switch from boot a to boot b yields no share. The next sample of b has Δtotal 200 and Δidle
// 150, which gives 25%.
TEST(CpuShare, TheFirstSampleAfterARebootHasNoneTheNextOneHas) {
  Sampler sampler(memory_limit, disk_limit);
  const struct {
    const char* boot_id;
    std::uint64_t total, idle;
    bool has_share;
  } steps[] = {{"a", 5000, 4000, false}, {"b", 100, 90, false}, {"b", 300, 240, true}};
  int at = 0;
  for (const auto& step : steps) {
    auto json = sample_json();
    json["boot_id"] = step.boot_id;
    json["cpu_total"] = step.total;
    json["cpu_idle"] = step.idle;
    ASSERT_TRUE(sampler.ingest(*decode_guest_sample(json.dump()), MonotonicTime{} + seconds(at)));
    // A 2 s spacing keeps consecutive samples well inside the 6 s window.
    at += 2;
    EXPECT_EQ(sampler.last()->cpu_usage_percent.has_value(), step.has_share) << step.boot_id;
  }
  EXPECT_EQ(sampler.last()->cpu_usage_percent, 25.0);
}

}  // namespace
}  // namespace tarnel::daemon::runner
