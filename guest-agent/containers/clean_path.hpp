#pragma once

#include <string_view>

namespace tarnel::agent {

// An absolute path with nothing to resolve lexically: no empty, "." or ".." components, no
// trailing slash (except "/" itself) and no NUL byte.
bool is_clean_absolute_path(std::string_view path);

}  // namespace tarnel::agent
