/*
 * Checks validate_create_options, validate_exec and the JSON decoding and encoding of
 * CreateOptions. Each table case starts from minimal(), changes one or two fields and expects
 * acceptance or an exact error message, with many values placed on both sides of a limit.
 * validate_exec is held to the same argument and environment rules. decode_create_options must
 * accept what encode_create_options produces and refuse unknown or mistyped fields.
 */
#include "guest-agent/containers/create_options.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarnel::agent {
namespace {

using nlohmann::json;

// Only the image is set; the minimal case is accepted, so every other field may stay at its
// default.
CreateOptions minimal() {
  CreateOptions options;
  options.image = "busybox";
  return options;
}

// One table row: a label printed on failure, the change applied to fresh minimal options, and the
// expected message.
struct Case {
  std::string what;
  std::function<void(CreateOptions&)> change;
  std::string expected;  // empty: accepted
};

TEST(CreateOptionsValidation, EachRuleAtItsBoundaries) {
  // Limits shown from both sides: console size up to 65535 and only with both sides set, images of
  // 1024 characters but not 1025, exposed ports 1 to 65535, cpus up to 1024, memory up to 1048576
  // MiB, 256 env entries, and on-failure counts from 1 to 999999.
  const std::vector<Case> cases{
      {"minimal", [](auto&) {}, ""},
      {"console width too large", [](auto& o) { o.width = 65536, o.height = 1; },
       "invalid console size"},
      {"console width only", [](auto& o) { o.width = 80; }, "invalid console size"},
      {"console 65535", [](auto& o) { o.width = 65535, o.height = 65535; }, ""},
      {"empty image", [](auto& o) { o.image = ""; }, "invalid image reference"},
      {"image with space", [](auto& o) { o.image = "a b"; }, "invalid image reference"},
      {"image with scheme", [](auto& o) { o.image = "http://x/y"; }, "invalid image reference"},
      {"image of 1025", [](auto& o) { o.image = std::string(1025, 'a'); },
       "invalid image reference"},
      {"image of 1024", [](auto& o) { o.image = std::string(1024, 'a'); }, ""},
      {"hostname", [](auto& o) { o.hostname = "-x"; }, "invalid hostname"},
      {"exposed port", [](auto& o) { o.exposed_ports = {{"80/sctp"}}; }, "invalid exposed port"},
      {"exposed udp", [](auto& o) { o.exposed_ports = {{"53/udp"}}; }, ""},
      {"exposed 65535", [](auto& o) { o.exposed_ports = {{"65535/tcp"}}; }, ""},
      {"exposed 70000", [](auto& o) { o.exposed_ports = {{"70000/tcp"}}; },
       "invalid exposed port 70000/tcp: ports run from 1 to 65535"},
      {"exposed 0", [](auto& o) { o.exposed_ports = {{"0/udp"}}; },
       "invalid exposed port 0/udp: ports run from 1 to 65535"},
      {"name", [](auto& o) { o.name = "a/b"; }, "invalid container name"},
      {"name of 129", [](auto& o) { o.name = std::string(129, 'a'); }, "invalid container name"},
      {"auto remove with restart", [](auto& o) { o.auto_remove = true, o.restart = "always"; },
       "auto_remove and restart cannot be combined"},
      {"auto remove with no", [](auto& o) { o.auto_remove = true, o.restart = "no"; }, ""},
      {"on-failure:0", [](auto& o) { o.restart = "on-failure:0"; }, "invalid restart policy"},
      {"on-failure:999999", [](auto& o) { o.restart = "on-failure:999999"; }, ""},
      {"on-failure:1000000", [](auto& o) { o.restart = "on-failure:1000000"; },
       "invalid restart policy"},
      {"unknown policy", [](auto& o) { o.restart = "sometimes"; }, "invalid restart policy"},
      {"cpus 1024", [](auto& o) { o.cpus = 1024; }, ""},
      {"cpus 1024.5", [](auto& o) { o.cpus = 1024.5; }, "invalid resource limit"},
      {"cpus negative", [](auto& o) { o.cpus = -1; }, "invalid resource limit"},
      {"cpus not finite", [](auto& o) { o.cpus = std::nan(""); }, "invalid resource limit"},
      {"memory 1048576", [](auto& o) { o.memory_mib = 1048576; }, ""},
      {"memory 1048577", [](auto& o) { o.memory_mib = 1048577; }, "invalid resource limit"},
      {"257 env entries", [](auto& o) { o.env = std::vector<std::string>(257, "A=b"); },
       "too many arguments"},
      {"256 env entries", [](auto& o) { o.env = std::vector<std::string>(256, "A=b"); }, ""},
      {"257 command words", [](auto& o) { o.command = std::vector<std::string>(257, "x"); },
       "too many arguments"},
      {"NUL in command", [](auto& o) { o.command = {std::string("a\0b", 3)}; }, "invalid argument"},
      {"entrypoint word of 4097", [](auto& o) { o.entrypoint = {{std::string(4097, 'x')}}; },
       "invalid argument"},
      {"env 1A=b", [](auto& o) { o.env = {"1A=b"}; }, "environment must be NAME=value"},
      {"env without =", [](auto& o) { o.env = {"A"}; }, "environment must be NAME=value"},
      {"env empty value", [](auto& o) { o.env = {"_A1="}; }, ""},
      {"volume targets twice",
       [](auto& o) {
         // Two volumes at one target fail under the same message as relative targets and bad
         // names.
         o.volumes = {{"a", "/data", false}, {"b", "/data", false}};
       },
       "only named volumes at distinct absolute container paths are allowed"},
      {"volume relative target",
       [](auto& o) {
         o.volumes = {{"a", "data", false}};
       },
       "only named volumes at distinct absolute container paths are allowed"},
      {"volume bad name",
       [](auto& o) {
         // A volume name holding a path is refused.
         o.volumes = {{"../a", "/data", false}};
       },
       "only named volumes at distinct absolute container paths are allowed"},
      {"bind on a volume target",
       [](auto& o) {
         o.volumes = {{"a", "/data", false}};
         // Binds and volumes share the rule of distinct container targets, so a bind onto a
         // volume's target fails.
         o.binds = {{{"/host", "/data", false, false}}};
       },
       "binds require absolute host sources and distinct absolute container targets"},
      {"bind source unclean",
       [](auto& o) {
         // The bind source must already be a clean path; a .. inside it is refused rather than
         // resolved.
         o.binds = {{{"/host/../etc", "/x", false, false}}};
       },
       "binds require absolute host sources and distinct absolute container targets"},
      {"network name",
       [](auto& o) {
         o.networks = {{{"bad name", {}}}};
       },
       "invalid network name"},
      {"network alias",
       [](auto& o) {
         o.networks = {{{"net", {"bad alias"}}}};
       },
       "invalid network alias"},
      {"healthcheck kind",
       [](auto& o) {
         // Only CMD and CMD-SHELL are accepted as the test's first word.
         o.healthcheck = Healthcheck{{"SHELL", "true"}, 0, 0, 0, 0};
       },
       "invalid healthcheck"},
      {"healthcheck CMD-SHELL",
       [](auto& o) {
         o.healthcheck = Healthcheck{{"CMD-SHELL", "true"}, 0, 0, 0, 0};
       },
       ""},
      {"healthcheck negative interval",
       [](auto& o) {
         o.healthcheck = Healthcheck{{"CMD", "true"}, -1, 0, 0, 0};
       },
       "invalid healthcheck"},
      {"healthcheck every nanosecond",
       [](auto& o) {
         // Durations are nanoseconds: 1 ns and 999999 ns are refused, while 0 and 1000000 ns, one
         // millisecond, pass.
         o.healthcheck = Healthcheck{{"CMD", "true"}, 1, 0, 0, 0};
       },
       "invalid healthcheck: interval, timeout and start period are 0 or at least 1ms"},
      {"healthcheck timeout below 1ms",
       [](auto& o) {
         o.healthcheck = Healthcheck{{"CMD", "true"}, 0, 999'999, 0, 0};
       },
       "invalid healthcheck: interval, timeout and start period are 0 or at least 1ms"},
      {"healthcheck every 1ms",
       [](auto& o) {
         o.healthcheck = Healthcheck{{"CMD", "true"}, 1'000'000, 1'000'000, 1'000'000, 0};
       },
       ""},
      {"udp port",
       [](auto& o) {
         // Published ports must be TCP, non-zero and listed once per container port; two host
         // ports onto container port 80 count as a duplicate.
         o.ports = {{8080, 80, "udp"}};
       },
       "invalid or duplicate TCP port"},
      {"port 0",
       [](auto& o) {
         o.ports = {{8080, 0, "tcp"}};
       },
       "invalid or duplicate TCP port"},
      {"port twice",
       [](auto& o) {
         o.ports = {{8080, 80, "tcp"}, {8081, 80, "tcp"}};
       },
       "invalid or duplicate TCP port"},
      {"ports",
       [](auto& o) {
         o.ports = {{8080, 80, "tcp"}, {8443, 443, "tcp"}};
       },
       ""},
      {"first failure wins", [](auto& o) { o.image = "", o.cpus = 2000; },
       "invalid image reference"},
  };
  // Each case gets its own minimal options, so no change carries over to the next.
  for (const auto& c : cases) {
    CreateOptions options = minimal();
    c.change(options);
    // When several fields are wrong, the first rule checked decides the message: with an empty
    // image and 2000 CPUs the image error is returned.
    const auto checked = validate_create_options(options);
    if (c.expected.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is read only
      // from a refused result.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
    } else {
      // ASSERT ends the test here, because reading error() from an accepted result below would not
      // be valid.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message(), c.expected) << c.what;
    }
  }
}

// The third string, like command words, may not hold a NUL; the last call shows values that pass.
TEST(CreateOptionsValidation, ExecTakesTheSameRules) {
  EXPECT_EQ(validate_exec({"sh"}, {"1A=b"}, "", "").error().message(),
            "environment must be NAME=value");
  EXPECT_EQ(validate_exec(std::vector<std::string>(257, "x"), {}, "", "").error().message(),
            "too many arguments");
  EXPECT_EQ(validate_exec({"sh"}, {}, std::string("/a\0b", 4), "").error().message(),
            "invalid argument");
  EXPECT_TRUE(validate_exec({"sh", "-c", "true"}, {"A=1"}, "/tmp", "1000:1000"));
}

// The wire form uses snake_case keys, with networks mapping a name to its list of aliases.
TEST(CreateOptionsDecoding, RoundTripsThroughTheRecordForm) {
  const json wire{{"image", "busybox"},
                  {"name", "web"},
                  {"ports", {{{"host_port", 8080}, {"container_port", 80}, {"protocol", "tcp"}}}},
                  {"binds", {{{"source", "/h"}, {"target", "/c"}, {"read_only", true}}}},
                  {"volumes", {{{"source", "v"}, {"target", "/v"}}}},
                  {"networks", {{"net", {"alias"}}}},
                  {"healthcheck", {{"test", {"CMD", "true"}}, {"retries", 2}}},
                  {"cpus", 1.5},
                  {"memory_mib", 512}};
  auto decoded = decode_create_options(wire);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Decoding the encoding again must give the same encoding, so no field is lost or changed on the
  // way.
  auto again = decode_create_options(encode_create_options(*decoded));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(encode_create_options(*again), encode_create_options(*decoded));
  EXPECT_EQ(again->ports.at(0).host_port, 8080);
  // binds, networks and healthcheck are reached through ->, unlike ports.
  EXPECT_TRUE(again->binds->at(0).read_only);
  EXPECT_EQ(again->networks->at("net"), std::vector<std::string>{"alias"});
  EXPECT_EQ(again->healthcheck->retries, 2);

  // Unknown keys are refused, and a negative memory_mib fails as not an unsigned integer.
  EXPECT_EQ(decode_create_options(json{{"bogus", 1}}).error().message(),
            "invalid params: unknown field \"bogus\"");
  EXPECT_EQ(decode_create_options(json{{"memory_mib", -1}}).error().message(),
            "invalid params: memory_mib must be an unsigned integer");
}

}  // namespace
}  // namespace tarnel::agent
