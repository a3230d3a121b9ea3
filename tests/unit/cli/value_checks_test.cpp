/*
 * Calls the value parsers and checkers from cli/value_checks directly, without running the
 * program, for publish, volume, environment, restart and CPU values. Accepted inputs are compared
 * with the JSON object or number that comes back. Refused inputs are compared by their exact
 * message through error_of, so the order in which each parser applies its rules is part of what is
 * tested.
 */
#include "cli/value_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarnel::cli {
namespace {

using nlohmann::json;

// An input paired with the exact error message it must produce.
struct Refusal {
  std::string input;
  std::string message;
};

// An accepted result becomes the text "(accepted)", so a wrongly accepted input shows up as a
// message mismatch instead of reading error() from a success.
template <class T>
std::string error_of(const common::Result<T>& result) {
  return result ? std::string("(accepted)") : result.error().message();
}

// Builds the JSON that parse_publish is expected to return; the protocol is always "tcp" because
// no other protocol is accepted.
json port(int host, int container) {
  return json{{"container_port", container}, {"host_port", host}, {"protocol", "tcp"}};
}

TEST(PublishCheck, AcceptsLoopbackTcpMappings) {
  // The loopback address is optional, and a leading '+' or leading zeros are accepted: "+8080:080"
  // gives host 8080 and container 80.
  const std::pair<std::string, json> cases[] = {
      {"8080:80", port(8080, 80)},
      {"127.0.0.1:8080:80/tcp", port(8080, 80)},
      {"127.0.0.1:1:65535", port(1, 65535)},
      {"+8080:080", port(8080, 80)},
  };
  for (const auto& [input, expected] : cases) {
    const auto parsed = parse_publish(input);
    ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, expected) << input;
  }
}

TEST(PublishCheck, RefusesWithTheRuleThatFailedFirst) {
  const std::string format = "publish must be [127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]";
  const std::string range = "ports must be integers between 1 and 65535";
  const Refusal cases[] = {
      {"0.0.0.0:8080:80", "published ports must bind to 127.0.0.1"},
      {"localhost:8080:80", "published ports must bind to 127.0.0.1"},
      {"8080:80/udp", "only TCP port publishing is supported"},
      {"8080:80/TCP", "only TCP port publishing is supported"},
      {"8080:80/", "only TCP port publishing is supported"},
      {"0.0.0.0:8080:80/udp", "only TCP port publishing is supported"},
      {"8080", format},
      {"1:2:3:4", format},
      {"", format},
      {"0:80", range},
      {"70000:80", range},
      {"8080:0", range},
      {"-1:80", range},
      {"8080:", range},
      {"8080: 80", range},
      {"0x50:80", range},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(parse_publish(input)), message) << input;
  }
}

// An absolute source is taken as a host path and its object gains create_host_path, while a name
// is passed through as source; with no mode suffix, read_only is false.
TEST(VolumeCheck, SortsNamedVolumesFromHostPaths) {
  EXPECT_EQ(parse_volume("data:/var/lib/data:ro").value(),
            (json{{"read_only", true}, {"source", "data"}, {"target", "/var/lib/data"}}));
  EXPECT_EQ(parse_volume("my-data_1.x:/d:rw").value(),
            (json{{"read_only", false}, {"source", "my-data_1.x"}, {"target", "/d"}}));
  EXPECT_EQ(parse_volume("/Users/me/src:/src").value(), (json{{"create_host_path", true},
                                                              {"read_only", false},
                                                              {"source", "/Users/me/src"},
                                                              {"target", "/src"}}));
}

TEST(VolumeCheck, RefusesBadSourcesTargetsAndModes) {
  const std::string format = "volume must be NAME:/CONTAINER/PATH[:ro|rw]";
  const std::string source = "volume source must be a named volume, not a host path";
  const std::string target = "volume target must be an absolute container path without '..'";
  // Relative sources, empty names, and names that start with '-' or contain a space are source
  // errors. An empty or relative target, a whole '..' component, or an embedded NUL is a target
  // error; the explicit length 9 keeps the bytes after the NUL in the string.
  const Refusal cases[] = {
      {"data:/x:rx", format},   {"data", format},          {"data:/x:ro:extra", format},
      {"./src:/src", source},   {":/src", source},         {"-data:/src", source},
      {"da ta:/src", source},   {"data:relative", target}, {"data:", target},
      {"data:/a/../b", target}, {"data:/..", target},      {std::string("data:/a\0b", 9), target},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(parse_volume(input)), message) << input;
  }
  EXPECT_TRUE(parse_volume("data:/a/..b/c..")) << "only whole '..' components are refused";
}

TEST(EnvCheck, NeedsANonEmptyKey) {
  // Only the first '=' splits the key from the value, so a value may be empty or may itself
  // contain '='.
  for (const std::string accepted : {"KEY=value", "KEY=", "K==x", "K=a=b"}) {
    EXPECT_TRUE(check_env(accepted)) << accepted;
  }
  // The explicit length 5 keeps the NUL in the string, and this input is refused with the key
  // message even though the NUL lies after the '='.
  const Refusal cases[] = {
      {"KEY", "environment must be KEY=VALUE"},
      {"", "environment must be KEY=VALUE"},
      {"=x", "environment key must be nonempty and contain no NUL bytes"},
      {std::string("K=a\0b", 5), "environment key must be nonempty and contain no NUL bytes"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(error_of(check_env(input)), message);
}

TEST(RestartCheck, AcceptsThePoliciesAndARetryCount) {
  // The retry count is a 32-bit unsigned decimal, so 4294967295 is accepted and 4294967296 is
  // refused; a leading '+' is allowed but '-' and spaces are not, and policy names are
  // case-sensitive.
  for (const std::string accepted : {"no", "always", "unless-stopped", "on-failure", "on-failure:3",
                                     "on-failure:+3", "on-failure:4294967295"}) {
    EXPECT_TRUE(check_restart(accepted)) << accepted;
  }
  for (const std::string refused : {"", "yes", "On-failure", "on-failure:", "on-failure:-1",
                                    "on-failure:4294967296", "on-failure:3x", "on-failure: 3"}) {
    EXPECT_EQ(error_of(check_restart(refused)),
              "restart must be no, always, unless-stopped, or on-failure[:MAX_RETRIES]")
        << refused;
  }
}

TEST(CpusCheck, NeedsAFinitePositiveNumber) {
  // Returns a double, and exponent notation is accepted, so "1e1" gives 10.0.
  EXPECT_EQ(parse_cpus("0.5").value(), 0.5);
  EXPECT_EQ(parse_cpus("2").value(), 2.0);
  EXPECT_EQ(parse_cpus("+1.5").value(), 1.5);
  EXPECT_EQ(parse_cpus("1e1").value(), 10.0);
  const std::string positive = "CPUs must be a positive number";
  const std::string finite = "CPUs must be a finite positive number";
  // Text that is not a plain decimal number gets the first message; this covers letters, trailing
  // junk, a leading space, a doubled sign and hex. Text that parses but gives zero, a negative
  // number, -0.0, infinity, NaN, an overflow like 1e999 or an underflow like 1e-400 gets the
  // second.
  const Refusal cases[] = {
      {"two", positive},  {"", positive},   {"1.5x", positive}, {" 1", positive},
      {"++1", positive},  {"0", finite},    {"-1", finite},     {"inf", finite},
      {"NaN", finite},    {"-0.0", finite}, {"1e999", finite},  {"1e-400", finite},
      {"0x10", positive},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(parse_cpus(input)), message) << input;
  }
}

}  // namespace
}  // namespace tarnel::cli
