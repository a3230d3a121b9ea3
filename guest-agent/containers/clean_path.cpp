/*
 * Checks, by text alone and without touching the filesystem, that a path is absolute and clean.
 */
#include "guest-agent/containers/clean_path.hpp"

namespace tarnel::agent {

bool is_clean_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // An empty part comes from "//" or a trailing slash: "/a/" splits into "a" and "", so it
    // fails.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace tarnel::agent
