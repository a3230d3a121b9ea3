#include "virtualization/linux/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "virtualization/linux/command.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

using Rule = std::vector<std::string>;

// The rules of one sandbox, each as table and rule specification; all carry its comment so
// that a later start finds them again.
std::vector<std::pair<std::string, Rule>> rules(const SandboxNames& names,
                                                const std::string& subnet) {
  // Appended to every rule, so delete_marked_rules can find each one by its comment alone.
  Rule mark = {"-m", "comment", "--comment", names.rule_comment};
  auto with_mark = [&](Rule rule) {
    rule.insert(rule.end(), mark.begin(), mark.end());
    return rule;
  };
  // Masquerades the sandbox's traffic unless it leaves through the sandbox's own link, forwards
  // the sandbox's outgoing packets, and lets in only replies on established or related
  // connections.
  return {
      {"nat",
       with_mark({"POSTROUTING", "-s", subnet, "!", "-o", names.host_link, "-j", "MASQUERADE"})},
      {"filter", with_mark({"FORWARD", "-i", names.host_link, "-s", subnet, "-j", "ACCEPT"})},
      {"filter", with_mark({"FORWARD", "-o", names.host_link, "-d", subnet, "-m", "conntrack",
                            "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"})},
  };
}

// The /30 blocks of 192.168.0.0/16 that overlap an address or a route already on the host.
std::vector<bool> taken_blocks() {
  // One flag per /30 of the /16: 65536 addresses / 4 = 16384 blocks.
  std::vector<bool> taken(1 << 14);
  auto mark = [&](std::uint32_t address, std::uint32_t prefix) {
    if ((address >> 16) != 0xC0A8) return;
    std::uint32_t first = (address & 0xFFFF) >> 2;
    std::uint32_t count = prefix >= 30 ? 1 : prefix <= 16 ? taken.size() : (1u << (30 - prefix));
    first &= ~(count - 1);
    for (std::uint32_t i = first; i < first + count && i < taken.size(); ++i) taken[i] = true;
  };
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      auto address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      auto netmask = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      // The prefix length is the number of set bits in the netmask.
      mark(address, static_cast<std::uint32_t>(__builtin_popcount(netmask)));
    }
    ::freeifaddrs(list);
  }
  // Routes: destination and mask in host order hexadecimal, as the kernel lists them.
  std::ifstream routes("/proc/net/route");
  std::string line;
  // The first line of the route table is its header.
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags, refs, use, metric, mask;
    fields >> interface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
    auto to_host = [](const std::string& hex) {
      // Each hex field is converted with ntohl before marking.
      return ntohl(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
    };
    if (mask.empty() || to_host(mask) == 0) continue;  // the default route overlaps everything
    mark(to_host(destination), static_cast<std::uint32_t>(__builtin_popcount(to_host(mask))));
  }
  return taken;
}

std::string dotted(std::uint32_t address) {
  in_addr in{htonl(address)};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

common::Result<GuestAddresses> free_block() {
  auto taken = taken_blocks();
  // Start well above the blocks that home and office networks use most.
  for (std::size_t offset = 0; offset < taken.size(); ++offset) {
    std::size_t block = (offset + (100u << 6)) % taken.size();
    if (taken[block]) continue;
    std::uint32_t base = 0xC0A80000u | static_cast<std::uint32_t>(block << 2);
    return GuestAddresses{dotted(base + 1), dotted(base + 2), dotted(base) + "/30"};
  }
  return common::fail("No free /30 network is left in 192.168.0.0/16 for the VM");
}

common::Result<void> add_rule(const std::string& table, const Rule& rule) {
  // -w waits for the iptables lock instead of failing while another run holds it.
  std::vector<std::string> argv = {"iptables", "-w", "-t", table, "-A"};
  argv.insert(argv.end(), rule.begin(), rule.end());
  auto added = run_command(argv);
  if (!added) return std::unexpected(added.error());
  return {};
}

// Deletes every rule of the two tables whose comment is this sandbox's, found by listing:
// after a killed daemon the /30 of the earlier run is not known.
void delete_marked_rules(const SandboxNames& names) {
  for (const std::string table : {"nat", "filter"}) {
    auto listed = run_command({"iptables", "-w", "-t", table, "-S"});
    // A table that cannot be listed is skipped, and cleanup goes on with the other.
    if (!listed) continue;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      // -S prints rules as -A lines, so putting -D before the rest of the line rebuilds the
      // command that deletes that rule.
      if (!line.starts_with("-A ") || line.find(names.rule_comment) == std::string::npos) continue;
      std::vector<std::string> argv = {"iptables", "-w", "-t", table, "-D"};
      std::istringstream words(line.substr(3));
      for (std::string word; words >> word;) argv.push_back(word);
      (void)run_command(argv);
    }
  }
}

}  // namespace

common::Result<SandboxNetwork> SandboxNetwork::create(const SandboxNames& names) {
  auto addresses = free_block();
  if (!addresses) return std::unexpected(addresses.error());
  // Fails if a link with this name already exists, which is why boot runs remove_leftovers first.
  auto added = run_command(
      {"ip", "link", "add", names.host_link, "type", "veth", "peer", "name", names.guest_link});
  if (!added) return std::unexpected(added.error());
  SandboxNetwork network(names, *addresses);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "address", "add", addresses->host + "/30", "dev", names.host_link},
           {"ip", "link", "set", names.host_link, "up"},
           // Forwarding for the sandbox's own link only; the host's other links keep theirs.
           {"sysctl", "-q", "-w", "net.ipv4.conf." + names.host_link + ".forwarding=1"},
       }) {
    if (auto done = run_command(step); !done) return std::unexpected(done.error());
  }
  for (const auto& [table, rule] : rules(names, addresses->subnet)) {
    if (auto done = add_rule(table, rule); !done) return std::unexpected(done.error());
  }
  return network;
}

void SandboxNetwork::remove_leftovers(const SandboxNames& names) {
  delete_marked_rules(names);
  // The link exists when its ifindex file under /sys/class/net can be opened; deleting the host
  // end also removes its veth peer.
  if (std::ifstream(std::string("/sys/class/net/") + names.host_link + "/ifindex")) {
    (void)run_command({"ip", "link", "delete", names.host_link});
  }
}

SandboxNetwork::SandboxNetwork(SandboxNetwork&& other) noexcept
    : names_(other.names_),
      addresses_(other.addresses_),
      owned_(std::exchange(other.owned_, false)) {}

SandboxNetwork::~SandboxNetwork() {
  if (owned_) remove_leftovers(names_);
}

common::Result<void> SandboxNetwork::move_guest_end(pid_t pid) const {
  // Moves the guest end into the network namespace of the given process, so it can be called only
  // once that process exists.
  auto moved = run_command({"ip", "link", "set", names_.guest_link, "netns", std::to_string(pid)});
  if (!moved) return std::unexpected(moved.error());
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
