/*
 * Checks the MAC address and the shared-roots JSON given to VM creation, and turns the roots into
 * a map from the name the guest sees to the host directory.
 */
#include "virtualization/create_arguments.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

namespace tarnel::vz {

bool is_mac_address(std::string_view text) {
  // Positions 2, 5, 8, 11 and 14 must be ':' and the rest hex digits, as in "02:aa:bb:cc:dd:ee".
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (separator ? c != ':' : !std::isxdigit(c)) return false;
  }
  return true;
}

common::Result<SharedDirectories> parse_shared_roots(std::string_view json_text) {
  // Malformed text gives a discarded value instead of an exception; that value is not an array and
  // fails below.
  auto roots = nlohmann::json::parse(json_text, nullptr, false);
  if (!roots.is_array()) return common::fail("Invalid shared roots");
  SharedDirectories shares;
  for (const auto& root : roots) {
    auto source = root.find("source");
    auto guest = root.find("guest");
    if (!root.is_object() || source == root.end() || guest == root.end() || !source->is_string() ||
        !guest->is_string()) {
      return common::fail("Invalid shared roots");
    }
    // "/b/src" gives "src"; a guest path ending in '/' gives an empty name, which is refused.
    auto name = std::filesystem::path(guest->get<std::string>()).filename().string();
    if (name.empty()) return common::fail("Invalid shared roots");
    // A later root with the same name overwrites an earlier one.
    shares[name] = source->get<std::string>();
  }
  return shares;
}

}  // namespace tarnel::vz
