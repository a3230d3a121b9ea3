// Any bytes from a session server: the client reads the upgrade answer and then frames until
// the session ends, and every way it ends is an outcome, never a crash or an endless read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "api/session.hpp"
#include "tests/fuzz/check.hpp"

namespace asio = boost::asio;
using tarnel::fuzz::check;
using socket_type = asio::local::stream_protocol::socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  socket_type writer(io), reader_socket(io);
  asio::local::connect_pair(writer, reader_socket);
  // Inputs stay far below a socket buffer, so one write takes them whole.
  asio::write(writer, asio::buffer(data, size));
  writer.shutdown(socket_type::shutdown_send);
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tarnel::api::BufferedReader reader(std::move(reader_socket));
        auto accepted = co_await tarnel::api::read_upgrade_response(reader);
        if (!accepted) {
          check(!accepted.error().message().empty());
          ended = true;
          co_return;
        }
        for (;;) {
          auto event = co_await tarnel::api::read_session_event(reader);
          if (!event || event->type == "exit" || event->type == "error") break;
          // Decoding never throws, whatever `data` holds.
          (void)event->bytes();
        }
        ended = true;
      },
      asio::detached);
  io.run();
  check(ended);
  return 0;
}
