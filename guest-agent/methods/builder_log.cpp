/*
 * Reads the end of BuildKit's log file and serves it as the system.builder_log method, as a JSON
 * string.
 */
#include "guest-agent/methods/builder_log.hpp"

#include <fstream>
#include <system_error>

#include "common/utf8.hpp"

namespace tarnel::agent {

common::Result<std::string> builder_log_tail(const std::filesystem::path& log, std::size_t limit) {
  std::error_code error;
  const auto size = std::filesystem::file_size(log, error);
  if (error)
    return common::fail("cannot read the builder log " + log.string() + ": " +
                        common::Error(error).message());
  std::ifstream in(log, std::ios::binary);
  const bool cut = size > limit;
  // For a 100 KiB log and the 64 KiB limit, reading starts 36 KiB in.
  if (cut) in.seekg(static_cast<std::streamoff>(size - limit));
  std::string bytes(cut ? limit : size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount shrinks the buffer when the file became shorter between the size check and the read.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A line cut in two would start the tail with a fragment.
  if (const auto first_end = bytes.find('\n'); cut && first_end != std::string::npos) {
    bytes.erase(0, first_end + 1);
  }
  // Only one final newline is removed.
  if (bytes.ends_with('\n')) bytes.pop_back();
  return common::utf8_lossy(bytes);
}

void add_builder_log(MethodTable& table) {
  table.add("system.builder_log",
            [](const MethodCall&) -> boost::asio::awaitable<common::Result<nlohmann::json>> {
              auto tail = builder_log_tail(default_builder_log);
              if (!tail) co_return std::unexpected(tail.error());
              co_return nlohmann::json(std::move(*tail));
            });
}

}  // namespace tarnel::agent
