#pragma once

#include <string_view>
#include <vector>

namespace tarnel::daemon::relay {

// The words of well-formed UTF-8 text, split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tarnel::daemon::relay
