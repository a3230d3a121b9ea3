/*
 * Scans a guest container list for the objects whose string id starts with the reference or whose
 * string name equals it, and returns a copy of the single match.
 */
#include "daemon/runtime/container_lookup.hpp"

namespace tarnel::daemon {

using nlohmann::json;

common::Result<json> find_container(const json& containers, const std::string& reference) {
  if (!containers.is_array()) return common::fail("Invalid guest container list");
  const json* found = nullptr;
  std::size_t matches = 0;
  for (const auto& container : containers) {
    if (!container.is_object()) continue;
    const auto id = container.find("id");
    const auto name = container.find("name");
    const bool by_id =
        id != container.end() && id->is_string() && id->get<std::string>().starts_with(reference);
    const bool by_name =
        name != container.end() && name->is_string() && name->get<std::string>() == reference;
    if (by_id || by_name) {
      found = &container;
      ++matches;
    }
  }
  // An entry that matches by both id and name counts once. Zero or several matches fail: the
  // prefix "ab" against the ids "ab12" and "ab34" is ambiguous.
  if (matches != 1) return common::fail("Container not found or ambiguous");
  return *found;
}

}  // namespace tarnel::daemon
