#include <array>
#include <string>

#include "common/sha256.hpp"
#include "daemon/provision/seed.hpp"

namespace tarnel::daemon::seed {
namespace {

constexpr std::string_view managed_prefix = "tarnel-managed:";
// The generation of the provisioning this daemon writes. Bump it whenever the provisioning
// changes, and keep the old one among the accepted suffixes, so that existing guests are
// upgraded instead of refused.
constexpr std::string_view current_generation = ":provision-v6-development";
constexpr std::array<std::string_view, 5> earlier_generations = {
    "", ":provision-v2", ":provision-v3", ":provision-v4", ":provision-v5-development"};

}  // namespace

std::string managed_instance_base(std::string_view vm_id, std::string_view public_key) {
  return std::string(managed_prefix) + std::string(vm_id) + ":" + common::sha256_hex(public_key);
}

std::string current_managed_instance_id(std::string_view vm_id, std::string_view public_key) {
  return managed_instance_base(vm_id, public_key) + std::string(current_generation);
}

bool is_accepted_managed_instance_id(std::string_view instance_id, std::string_view vm_id,
                                     std::string_view public_key) {
  std::string base = managed_instance_base(vm_id, public_key);
  if (instance_id == base + std::string(current_generation)) return true;
  for (std::string_view generation : earlier_generations) {
    if (instance_id == base + std::string(generation)) return true;
  }
  return false;
}

bool is_managed_instance_id(const Document& instance_id) {
  if (!instance_id.is_string()) return false;
  const auto& text = instance_id.get_ref<const std::string&>();
  return text.size() >= managed_prefix.size() && text.starts_with(managed_prefix);
}

}  // namespace tarnel::daemon::seed
