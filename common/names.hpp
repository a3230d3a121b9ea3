#pragma once

#include <string_view>

namespace tarnel::common {

// Volume names: a letter or digit, then letters, digits, '_', '.' or '-'. The first character
// rules out "." and "..", so a valid name is always one plain path component.
bool is_volume_name(std::string_view name);

// Names of containers and networks (and host names): as volume names, at most 128 characters.
bool is_object_name(std::string_view name);

}  // namespace tarnel::common
