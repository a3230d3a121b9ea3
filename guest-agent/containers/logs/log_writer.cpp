#include "guest-agent/containers/logs/log_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "common/log.hpp"

namespace tarnel::agent::logs {
namespace {

namespace asio = boost::asio;

// The bytes at the end of `bytes` that begin a UTF-8 character without finishing it.
std::size_t unfinished_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

asio::awaitable<void> copy_to_log(asio::posix::stream_descriptor& source, StdStream stream,
                                  LogFile& log, OutputTap* tap) {
  std::string buffer(32 * 1024, '\0');
  // A character split between two reads is held back, so that a record never cuts it in two.
  std::size_t held = 0;
  bool failing = false;
  auto write = [&](std::string_view output) {
    if (output.empty()) return;
    auto appended = log.append(stream, output);
    if (!appended && !failing) {
      common::log::warn("tarnel_agent", "container output is not reaching its log",
                        {{"log", log.path().string()}, {"error", appended.error().message()}});
    }
    failing = !appended;
  };
  for (;;) {
    auto [error, read] =
        co_await source.async_read_some(asio::buffer(buffer.data() + held, buffer.size() - held),
                                        asio::as_tuple(asio::use_awaitable));
    if (error) break;
    const std::string_view fresh(buffer.data() + held, read);
    if (tap != nullptr) co_await tap->publish(stream, fresh);
    const std::string_view all(buffer.data(), held + read);
    const std::size_t unfinished = unfinished_character(all);
    write(all.substr(0, all.size() - unfinished));
    std::copy(all.end() - unfinished, all.end(), buffer.begin());
    held = unfinished;
  }
  if (held > 0) write(std::string_view(buffer.data(), held));
}

}  // namespace tarnel::agent::logs
