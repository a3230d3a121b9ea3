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
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "guest-agent/docker/image_shapes.hpp"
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
constexpr std::string_view too_large_message = "image archive exceeds 16 GiB";

// The importing side's end of the body: closed as soon as the import is over, so that the
// adapter's writes fail instead of blocking once nobody reads.
class ReadEnd {
 public:
  explicit ReadEnd(int fd) : fd_(fd) {}
  ReadEnd(const ReadEnd&) = delete;
  ReadEnd& operator=(const ReadEnd&) = delete;
  ~ReadEnd() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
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

// How the body's passage to the import ended. A client silent for too long has had its
// connection closed, like one that left.
enum class Body { arrived, client_left, too_large };

// Hands the body to the import as it arrives. Once the import has stopped reading (it has
// failed then, and says why), the rest of the body is read and dropped, so that the client,
// still sending, gets to read the answer.
asio::awaitable<Body> pass_body(DockerRequest& request, BodyPipe& pipe) {
  http::request_parser<http::buffer_body> parser(std::move(request.head));
  parser.body_limit(max_image_archive_bytes);
  std::vector<char> piece(piece_bytes);
  bool importing = true;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    request.stream.expires_after(body_silence_limit);
    // Whatever has arrived goes on at once, rather than when a whole piece is full.
    auto [error, ignored] = co_await http::async_read_some(request.stream, request.buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
    if (error && error != http::error::need_buffer) {
      pipe.abandon();
      co_return error == http::error::body_limit ? Body::too_large : Body::client_left;
    }
    const auto received = piece.size() - parser.get().body().size;
    if (!importing) continue;
    auto [write_error, written] = co_await asio::async_write(
        pipe.socket(), asio::buffer(piece.data(), received), asio::as_tuple(asio::use_awaitable));
    importing = !write_error;
  }
  pipe.finish();
  co_return Body::arrived;
}

}  // namespace

asio::awaitable<void> load_images(DockerRequest& request, const Engine& engine,
                                  DockerEvents& events) {
  if (request.head.content_length().value_or(0) > max_image_archive_bytes) {
    co_return co_await reply_message(request, http::status::payload_too_large, too_large_message);
  }
  const auto executor = co_await asio::this_coro::executor;
  Socket to_import(executor);
  Socket from_client(executor);
  asio::local::connect_pair(to_import, from_client);
  auto read_end = std::make_shared<ReadEnd>(from_client.release());
  BodyPipe pipe(std::move(to_import));
  // Named, and owning what it touches: see on_workers. The engine outlives its importers.
  auto import = [&engine, read_end, stop = pipe.stop_token()] {
    auto imported = images::import_archive(engine.containerd(), read_end->fd(), {}, stop);
    // Copies of this function may outlive the import; the body's writer must not wait for them.
    read_end->close();
    return imported;
  };
  auto [body, imported] =
      co_await (pass_body(request, pipe) && common::on_workers(engine.importers(), import));
  if (body == Body::client_left) co_return;
  if (body == Body::too_large) {
    co_return co_await reply_message(request, http::status::payload_too_large, too_large_message);
  }
  request.stream.expires_never();
  if (!imported) co_return co_await reply_error(request, imported.error());
  if (!co_await open_chunked(request, "application/json")) co_return;
  for (const auto& name : *imported) {
    events.publish("image", "load", name, {{"name", name}});
    const auto line = json_line({{"stream", "Loaded image: " + familiar_name(name) + "\n"}});
    if (!co_await write_chunk(request, line)) co_return;
  }
  co_await finish_chunks(request);
}

}  // namespace tarnel::agent::docker
