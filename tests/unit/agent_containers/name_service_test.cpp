/*
 * Checks the resolv.conf text given to containers, and the default gateway found in a routing
 * table given as text with a header line.
 */
#include "guest-agent/containers/name_service.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent {
namespace {

// Loopback nameservers are dropped, other lines keep their order, and a final newline is added.
// When no nameserver is left, including on empty input, the two public fallbacks are used instead.
TEST(NameService, ContainersKeepTheGuestsResolversTheyCanReach) {
  struct Case {
    const char* guest;
    const char* container;
  };
  const Case cases[] = {
      {"nameserver 192.168.64.1\nsearch lan\n", "nameserver 192.168.64.1\nsearch lan\n"},
      // A resolver on the guest's loopback is not the container's loopback.
      {"nameserver 127.0.0.53\noptions edns0\nnameserver 10.0.0.2",
       "options edns0\nnameserver 10.0.0.2\n"},
      {"nameserver 127.0.0.53\nnameserver ::1\n", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
      {"", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(container_resolv_conf(c.guest), c.container) << c.guest;
}

// The row whose destination is all zeros is the default route, and its gateway field gives the
// answer. A table without such a row, or no text at all, yields nothing.
TEST(NameService, TheHostIsTheDefaultRoutesGateway) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  EXPECT_EQ(
      default_gateway(header + "eth0\t0040A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                               "eth0\t00000000\t0140A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
      "192.168.64.1");
  EXPECT_EQ(default_gateway(header + "eth0\t0040A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"),
            std::nullopt);
  EXPECT_EQ(default_gateway(""), std::nullopt);
}

}  // namespace
}  // namespace tarnel::agent
