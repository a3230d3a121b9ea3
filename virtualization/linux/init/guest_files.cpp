/*
 * Writes each embedded guest file into the tools or definitions directory, creating that directory
 * first, with tools as 0755 and definitions as 0644; an existing file is truncated and rewritten.
 */
#include "virtualization/linux/init/guest_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "virtualization/linux/init/mounts.hpp"

namespace tarnel::vz::linux_sandbox {

common::Result<void> install_guest_files() {
  for (const auto& file : guest_files()) {
    bool tool = file.kind == GuestFile::tools;
    std::filesystem::path directory(tool ? guest_tools_directory : guest_definitions_directory);
    if (auto made = make_directory(directory); !made) return made;
    auto path = directory / file.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.content.data()),
              static_cast<std::streamsize>(file.content.size()));
    // Closing first flushes the buffer, so a failed write shows in the stream's state.
    out.close();
    if (!out || ::chmod(path.c_str(), tool ? 0755 : 0644) != 0)
      return std::unexpected(common::Error::last_os_error("writing " + path.string()));
  }
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
