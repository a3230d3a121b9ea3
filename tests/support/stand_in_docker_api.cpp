/*
 * Serves each connection on a coroutine in an io_context that runs on a thread of its own. serve()
 * reads one request head and records it in heads_. It then picks a handler by route(), closes the
 * socket and counts the connection in finished_. Handlers that need a body take it from buffer,
 * which starts with whatever arrived after the head. containers_, heads_ and finished_ are shared
 * with the test thread under mutex_, and every change notifies changed_ for the wait_for_* calls.
 */
#include "tests/support/stand_in_docker_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using nlohmann::json;

namespace {

// Read size for drain() and echo().
constexpr std::size_t chunk_bytes = 65536;

// The Content-Length always matches body; for example, body "OK" gives "Content-Length: 2".
std::string sized(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nApi-Version: 1.43\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request path without query and without an API version in front.
std::string route(const std::string& head) {
  // The target is the text between the first and second spaces of the request line.
  const auto start = head.find(' ') + 1;
  auto target = head.substr(start, head.find(' ', start) - start);
  target = target.substr(0, target.find('?'));
  // Strips a version segment only when it is all digits and dots up to the next slash:
  // "/v1.43/containers/json?all=1" becomes "/containers/json", while "/version" stays because it
  // has no second slash.
  if (target.starts_with("/v") && target.find('/', 1) != std::string::npos &&
      target.find_first_not_of("0123456789.", 2) == target.find('/', 1)) {
    target = target.substr(target.find('/', 1));
  }
  return target;
}

std::size_t query_number(const std::string& head, const std::string& name) {
  const auto at = head.find(name + "=");
  // Searches the whole head, not just the query, and reads the digits after "="; a missing name
  // gives 0, and "count=5" gives 5.
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + name.size() + 1));
}

// Maps the summary form (id, name, state) onto Docker's list fields; state fills both State and
// Status, and the other fields are fixed.
json docker_containers(const json& containers) {
  json listed = json::array();
  for (const auto& container : containers) {
    listed.push_back({{"Id", container.value("id", "")},
                      {"Names", {"/" + container.value("name", "")}},
                      {"Image", "busybox"},
                      {"Command", "sh"},
                      {"Created", 1700000000},
                      {"State", container.value("state", "")},
                      {"Status", container.value("state", "")},
                      {"Ports", json::array()},
                      {"Labels", json::object()}});
  }
  return listed;
}

const json version = {
    {"Version", "28.2.2"},     {"ApiVersion", "1.43"},   {"MinAPIVersion", "1.24"},
    {"GitCommit", "stand-in"}, {"GoVersion", "go1.21"},  {"Os", "linux"},
    {"Arch", "amd64"},         {"KernelVersion", "6.1"}, {"BuildTime", "2024-01-01"}};

}  // namespace

struct StandInDockerSession {
  StandInDockerApi& api;
  stream_protocol::socket socket;
  std::string buffer;

  // The coroutine frame owns bytes, so the buffer stays valid until the write completes; write
  // errors are ignored.
  asio::awaitable<void> write(std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }

  // Reads until the peer ends its sending direction; the number of bytes read.
  asio::awaitable<std::size_t> drain() {
    // Bytes already buffered after the head count as received; any error, the end of the stream
    // included, ends the count.
    std::size_t total = buffer.size();
    std::vector<char> chunk(chunk_bytes);
    for (;;) {
      auto [error, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (error) co_return total;
      total += n;
    }
  }

  asio::awaitable<void> answer_rpc(const std::string& head) {
    const auto length_at = head.find("Content-Length: ");
    const auto length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    // For example, Content-Length 40 with 10 bytes already buffered reads 30 more.
    if (buffer.size() < length) {
      co_await asio::async_read(socket, asio::dynamic_buffer(buffer, length),
                                asio::transfer_exactly(length - buffer.size()),
                                asio::as_tuple(asio::use_awaitable));
    }
    // Any request that is not an object whose method is container.list gets the invalid_request
    // error event.
    const auto request = json::parse(buffer.substr(0, length), nullptr, false);
    json containers;
    {
      // Copies the list under the lock so the reply is built and written without holding it.
      std::lock_guard lock(api.mutex_);
      containers = api.containers_;
    }
    json event = {{"type", "error"}, {"code", "invalid_request"}, {"message", "unknown method"}};
    if (request.is_object() && request.value("method", "") == "container.list")
      event = {{"type", "result"}, {"data", containers}};
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    // A single event line and its newline; closing the connection ends the response.
    reply += event.dump() + "\n";
    co_await write(std::move(reply));
  }

  asio::awaitable<void> send_bytes(std::size_t count) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: "
        "close\r\nContent-Length: ";
    head += std::to_string(count) + "\r\n\r\n";
    co_await write(std::move(head));
    // The pattern repeats every 23 bytes; a chunk that is a multiple of that keeps it aligned.
    constexpr std::size_t piece = 23 * 2849;
    std::string block(piece, '\0');
    for (std::size_t i = 0; i < piece; ++i) block[i] = StandInDockerApi::pattern_byte(i);
    for (std::size_t sent = 0; sent < count;) {
      const auto n = std::min(piece, count - sent);
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(block.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
      // A write error stops sending, which leaves the body short of its Content-Length.
      if (error) co_return;
      sent += n;
    }
  }

  asio::awaitable<void> echo() {
    std::string head = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
    // Bytes that arrived right after the head are echoed straight after the 101 head, before any
    // new read.
    co_await write(head + buffer);
    std::vector<char> chunk(chunk_bytes);
    for (;;) {
      auto [error, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // Any read error, the end of the stream included, ends the echo; serve() then closes the
      // socket.
      if (error) co_return;
      auto [write_error, written] = co_await asio::async_write(
          socket, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  // The answers that need nothing but the request head.
  std::string fixed_reply(const std::string& head, const std::string& path) {
    if (path == "/_ping") {
      // HEAD gets the same Content-Length as GET's "OK" body, but no body.
      return head.starts_with("HEAD ") ? "HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nConnection: "
                                         "close\r\nContent-Length: 2\r\n\r\n"
                                       : sized("200 OK", "text/plain", "OK");
    }
    if (path == "/version") return sized("200 OK", "application/json", version.dump());
    if (path == "/containers/json") {
      std::lock_guard lock(api.mutex_);
      return sized("200 OK", "application/json", docker_containers(api.containers_).dump());
    }
    // Any id is accepted; serve() has already recorded the head, so tests can find the start
    // there.
    if (path.starts_with("/containers/") && path.ends_with("/start"))
      return "HTTP/1.1 204 No Content\r\nApi-Version: 1.43\r\nConnection: close\r\n\r\n";
    if (path == "/interim") {
      std::string reply;
      // count=2 sends two "100 Continue" heads before the final 200.
      for (std::size_t i = query_number(head, "count"); i > 0; --i)
        reply += "HTTP/1.1 100 Continue\r\n\r\n";
      return reply + sized("200 OK", "text/plain", "ok");
    }
    // serve() closes the connection straight after this short body.
    if (path == "/die-midway") return StandInDockerApi::midway_response();
    return sized("404 Not Found", "application/json", R"({"message":"no such route"})");
  }

  static std::string held_reply() {
    // One 5-byte chunk with no terminating zero-size chunk, so the caller sees an unfinished body
    // while serve() drains.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n";
  }

  asio::awaitable<void> serve() {
    auto [error, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    // A connection that closes before a full head is neither recorded in heads_ nor counted in
    // finished_.
    if (error) co_return;
    const auto head = buffer.substr(0, n);
    // From here on, buffer holds only the bytes that followed the head.
    buffer.erase(0, n);
    {
      std::lock_guard lock(api.mutex_);
      api.heads_.push_back(head);
      api.changed_.notify_all();
    }
    const auto path = route(head);
    if (path == "/rpc") {
      co_await answer_rpc(head);
    } else if (path == "/bytes") {
      co_await send_bytes(query_number(head, "count"));
    } else if (path == "/sink") {
      const auto received = co_await drain();
      auto reply = sized("200 OK", "application/json", json{{"received", received}}.dump());
      co_await write(std::move(reply));
    } else if (path == "/echo") {
      co_await echo();
    } else if (path == "/hold") {
      co_await write(held_reply());
      co_await drain();
    } else if (path != "/die") {
      co_await write(fixed_reply(head, path));
    }
    // The error-code overload keeps close() from throwing on a socket that already failed.
    boost::system::error_code ignored;
    socket.close(ignored);
    std::lock_guard lock(api.mutex_);
    // Counts each connection that got past its head, whatever the route and however its handler
    // ended.
    ++api.finished_;
    api.changed_.notify_all();
  }

  static asio::awaitable<void> accept(StandInDockerApi& api, stream_protocol::acceptor& acceptor) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(
          api.context_,
          [session = std::make_shared<StandInDockerSession>(
               StandInDockerSession{api, std::move(socket), {}})]() { return session->serve(); },
          asio::detached);
    }
  }
};

StandInDockerApi::StandInDockerApi(std::filesystem::path socket) {
  // Removes a leftover socket file so that binding to the path does not fail.
  std::filesystem::remove(socket);
  auto acceptor = std::make_shared<stream_protocol::acceptor>(
      context_, stream_protocol::endpoint(socket.string()));
  asio::co_spawn(
      context_, [this, acceptor]() { return StandInDockerSession::accept(*this, *acceptor); },
      asio::detached);
  // All sessions run on this thread; the public readers run on the test thread under mutex_.
  thread_ = std::thread([this] { context_.run(); });
}

StandInDockerApi::~StandInDockerApi() {
  // stop() makes run() return even while held or draining connections are pending, so join() can
  // finish.
  context_.stop();
  thread_.join();
}

void StandInDockerApi::set_containers(json containers) {
  std::lock_guard lock(mutex_);
  containers_ = std::move(containers);
}

std::vector<std::string> StandInDockerApi::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

bool StandInDockerApi::wait_for_head(const std::string& text,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // A substring match over every head so far; for example, "/start" matches any container start.
    return std::ranges::any_of(heads_,
                               [&](const std::string& head) { return head.contains(text); });
  });
}

std::size_t StandInDockerApi::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool StandInDockerApi::wait_for_finished(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
}

std::string StandInDockerApi::midway_response() {
  // The head declares a 100-byte body, but only the few bytes after it are sent.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\npartial";
}

}  // namespace tarnel::test
