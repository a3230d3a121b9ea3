#include "guest-agent/docker/image_load.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/blocking.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/images/archive_import.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using common::Result;
using Socket = asio::local::stream_protocol::socket;

// A client that sends nothing for this long is given up.
constexpr auto body_silence_limit = std::chrono::seconds(60);
constexpr std::size_t piece_bytes = 1024 * 1024;

// The importing side's end of the body: closed when the import is over, so that the adapter's
// writes fail instead of blocking once nobody reads.
struct ReadEnd {
  explicit ReadEnd(int fd) : fd(fd) {}
  ReadEnd(const ReadEnd&) = delete;
  ReadEnd& operator=(const ReadEnd&) = delete;
  ~ReadEnd() { ::close(fd); }
  int fd;
};

// The adapter's end of the way the body takes to the import. Closing it after the whole body
// is the archive's end; dropping it earlier (the client left, or the request was cancelled)
// cancels the import first, so that a cut archive is never taken for a whole one.
class BodyPipe {
 public:
  explicit BodyPipe(Socket socket) : socket_(std::move(socket)) {}
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;
  ~BodyPipe() { abandon(); }

  Socket& socket() { return socket_; }
  std::stop_token stop_token() const { return cancel_.get_token(); }
  void finish() { close(); }
  void abandon() {
    if (!socket_.is_open()) return;
    cancel_.request_stop();
    close();
  }

 private:
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  Socket socket_;
  std::stop_source cancel_;
};

// Hands the body to the import as it arrives. False when the client failed to send it whole
// (gone, silent too long, or beyond the limit); true when it arrived whole or the import
// stopped reading (it has failed then, and says why).
asio::awaitable<bool> pass_body(DockerRequest& request, BodyPipe& pipe) {
  http::request_parser<http::buffer_body> parser(std::move(request.head));
  parser.body_limit(max_image_archive_bytes);
  std::vector<char> piece(piece_bytes);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    request.stream.expires_after(body_silence_limit);
    // Whatever has arrived goes on at once, rather than when a whole piece is full.
    auto [error, ignored] = co_await http::async_read_some(request.stream, request.buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
    if (error && error != http::error::need_buffer) {
      pipe.abandon();
      co_return false;
    }
    const auto received = piece.size() - parser.get().body().size;
    auto [write_error, written] = co_await asio::async_write(
        pipe.socket(), asio::buffer(piece.data(), received), asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
  }
  pipe.finish();
  co_return true;
}

}  // namespace

asio::awaitable<void> load_images(DockerRequest& request, const Engine& engine,
                                  DockerEvents& events) {
  if (request.head.content_length().value_or(0) > max_image_archive_bytes) {
    co_return co_await reply_message(request, http::status::payload_too_large,
                                     "image archive exceeds 16 GiB");
  }
  const auto executor = co_await asio::this_coro::executor;
  Socket to_import(executor);
  Socket from_client(executor);
  asio::local::connect_pair(to_import, from_client);
  auto read_end = std::make_shared<ReadEnd>(from_client.release());
  BodyPipe pipe(std::move(to_import));
  // Named, and owning what it touches: see on_workers. The engine outlives its importers.
  auto import = [&engine, read_end, stop = pipe.stop_token()] {
    return images::import_archive(engine.containerd(), read_end->fd, {}, stop);
  };
  auto [arrived, imported] =
      co_await (pass_body(request, pipe) && common::on_workers(engine.importers(), import));
  if (!arrived) co_return;
  request.stream.expires_never();
  if (!imported) co_return co_await reply_error(request, imported.error());
  if (!co_await open_chunked(request, "application/json")) co_return;
  for (const auto& name : *imported) {
    events.publish("image", "load", name, {{"name", name}});
    const auto line = json_line({{"stream", "Loaded image: " + name + "\n"}});
    if (!co_await write_chunk(request, line)) co_return;
  }
  co_await finish_chunks(request);
}

}  // namespace tarnel::agent::docker
