// Lines of any bytes under any limit: the reader yields lines of at most the limit without their
// newline, or ends with one of its two errors.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "api/frame.hpp"
#include "tests/fuzz/check.hpp"

namespace asio = boost::asio;
using tarnel::api::frame_errc;
using tarnel::fuzz::check;
using socket_type = asio::local::stream_protocol::socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  asio::io_context io;
  socket_type writer(io), reader_socket(io);
  asio::local::connect_pair(writer, reader_socket);
  // Inputs stay far below a socket buffer, so one write takes them whole.
  asio::write(writer, asio::buffer(data + 1, size - 1));
  writer.shutdown(socket_type::shutdown_send);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tarnel::api::BufferedReader reader(std::move(reader_socket));
        for (;;) {
          auto line = co_await tarnel::api::read_frame(reader, limit);
          if (!line) {
            check(line.error() == frame_errc::incomplete_response ||
                  line.error() == frame_errc::frame_exceeds_limit);
            co_return;
          }
          check(line->size() <= limit && line->find('\n') == std::string::npos);
        }
      },
      asio::detached);
  io.run();
  return 0;
}
