#include "common/names.hpp"

#include <algorithm>

namespace tarnel::common {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_volume_name(std::string_view name) {
  // A volume is a directory named after it, and no file system takes longer names.
  if (name.empty() || name.size() > 255 || !is_alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool is_object_name(std::string_view name) { return name.size() <= 128 && is_volume_name(name); }

}  // namespace tarnel::common
