/*
 * Thin wrappers over mount(2) and directory creation that turn a failure into an error result
 * naming the path involved. bind_at builds on mount_at: it does a recursive bind and, only when
 * read-only is asked for, a second remount that applies the read-only flag.
 */
#include "virtualization/linux/init/mounts.hpp"

namespace tarnel::vz::linux_sandbox {

common::Result<void> mount_at(const std::string& source, const std::filesystem::path& target,
                              const std::string& type, unsigned long flags,
                              const std::string& options) {
  // An empty type or options string reaches mount(2) as a null pointer rather than as an empty
  // string.
  if (::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
              options.empty() ? nullptr : options.c_str()) != 0) {
    return std::unexpected(common::Error::last_os_error("mounting " + target.string()));
  }
  return {};
}

common::Result<void> bind_at(const std::filesystem::path& source,
                             const std::filesystem::path& target, bool read_only) {
  if (auto bound = mount_at(source, target, "", MS_BIND | MS_REC); !bound) return bound;
  if (!read_only) return {};
  return mount_at("", target, "", MS_BIND | MS_REMOUNT | MS_RDONLY);
}

common::Result<void> make_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(common::Error("creating " + path.string(), ec));
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
