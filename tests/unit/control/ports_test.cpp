#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "daemon/ports/port_forwarder.hpp"
#include "daemon/ports/stream_copy.hpp"
#include "tests/support/async_runner.hpp"

namespace tarnel::daemon::ports {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;
using nlohmann::json;

// Arrays are spelled json::array: clang takes json{one_value} for a copy where g++ makes an
// array of one.
json container(const std::string& id, const std::string& state, json::initializer_list_t ports) {
  return {{"id", id}, {"state", state}, {"ports", json::array(ports)}};
}
// Host and guest ports are json so that a case can pass a fractional or out-of-range value, such
// as 8080.5 or 70000 below.
json tcp_port(json host, json guest = 80) {
  return {
      {"protocol", "tcp"}, {"host_port", std::move(host)}, {"container_port", std::move(guest)}};
}

TEST(DesiredPorts, LiveContainersOnly) {
  // Only running and paused entries count. The exited one at 8080 is dropped instead of clashing
  // with web, and the bare created entry passes without an id or ports, so a non-live entry is
  // skipped before its fields are checked.
  const json list = {container("old", "exited", {tcp_port(8080)}),
                     container("web", "running", {tcp_port(8080)}),
                     container("db", "paused", {tcp_port(5432, 5432)}), json{{"state", "created"}}};
  // Keyed by host port in ascending order, 5432 before 8080, with each port mapped to its owner's
  // id.
  EXPECT_EQ(desired_ports(list).value(), (DesiredPorts{{5432, "db"}, {8080, "web"}}));
}

TEST(DesiredPorts, RefusesMalformedLists) {
  // Two entries of one container on the same host port clash too, so that message names a twice. A
  // paused b still holds its port against a running a.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "container list must be an array"},
      {json::array({json{{"id", "a"}}}), "container summary is missing state"},
      {json::array({json{{"state", "running"}, {"id", ""}, {"ports", json::array()}}}),
       "container summary is missing id"},
      {json::array({json{{"state", "running"}, {"id", "a"}}}),
       "container summary is missing ports"},
      {json::array(
           {container("a", "running",
                      {json{{"protocol", "udp"}, {"host_port", 53}, {"container_port", 53}}})}),
       "container a requests an unsupported port protocol"},
      {json::array({container("a", "running", {tcp_port(0)})}),
       "container a has invalid host_port"},
      {json::array({container("a", "running", {tcp_port(8080.5)})}),
       "container a has invalid host_port"},
      {json::array({container("a", "running", {tcp_port(8080, 70000)})}),
       "container a has invalid container_port"},
      {json::array({container("a", "running", {tcp_port(8080, 80), tcp_port(8080, 81)})}),
       "published port 8080 is claimed by both a and a"},
      {json{container("a", "running", {tcp_port(8080)}),
            container("b", "paused", {tcp_port(8080)})},
       "published port 8080 is claimed by both a and b"},
  };
  for (const auto& [list, message] : cases) {
    const auto result = desired_ports(list);
    ASSERT_FALSE(result) << list;
    EXPECT_EQ(result.error().message(), message) << list;
  }
}

TEST(RequestedPorts, RefusesZeroRepeatsAndMissingOwner) {
  // Ports come back as an ordered set, so {443, 80} gives {80, 443}.
  EXPECT_EQ(requested_ports("web", {443, 80}).value(), (PortSet{80, 443}));
  EXPECT_EQ(requested_ports("web", {80, 80}).error().message(), "duplicate published port 80");
  EXPECT_EQ(requested_ports("web", {0}).error().message(),
            "published port must be between 1 and 65535");
  // With no owner, the owner error wins even though the ports are zero and repeated, so the owner
  // check runs before the port checks.
  EXPECT_EQ(requested_ports(std::nullopt, {0, 0}).error().message(),
            "port reservation requires a container owner");
}

// A TCP server in the test that answers every connection with its own address and then echoes.
class GuestServer {
 public:
  // Port 0 lets the system choose a free port, which port() reads back from the bound acceptor.
  GuestServer(asio::any_io_executor executor, address_v4 address, std::uint16_t port)
      : acceptor_(std::make_shared<tcp::acceptor>(executor)) {
    acceptor_->open(tcp::v4());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind({address, port});
    acceptor_->listen();
    // Spawned after listen, so a connection made right after construction waits in the backlog
    // instead of being refused.
    task_ = common::Task::spawn(executor, "stand-in guest", serve(acceptor_, address.to_string()));
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  // The task may outlive this object by a moment, so it shares the acceptor.
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::string name) {
    // Each session's Task is kept here for as long as the accept loop runs.
    std::vector<common::Task> sessions;
    for (;;) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      sessions.push_back(
          common::Task::spawn(acceptor->get_executor(), "echo", echo(std::move(socket), name)));
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket, std::string name) {
    // The greeting goes out before any echo, so Client::greeting sees the guest's address first.
    co_await asio::async_write(socket, asio::buffer(name + "\n"), asio::use_awaitable);
    char buffer[4096];
    for (;;) {
      // Echoes in chunks of up to 4096 bytes. With use_awaitable, EOF or a reset makes the read
      // throw, which ends the session.
      auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer, n), asio::use_awaitable);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
  common::Task task_;
};

// A blocking client connection to 127.0.0.1:port.
struct Client {
  // Never run: the client makes only blocking calls, and those do not need it.
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(std::uint16_t port) { socket.connect({address_v4::loopback(), port}); }
  // The first line the server sent, or empty when the connection was closed first.
  std::string greeting() {
    // Reads one byte at a time so nothing past the newline is consumed, which leaves later echoes
    // for the next call.
    std::string line;
    char c;
    boost::system::error_code error;
    while (asio::read(socket, asio::buffer(&c, 1), error) == 1 && c != '\n') line += c;
    // Any error before the newline, such as EOF from a forwarder that closes at once, discards the
    // partial line and gives an empty string.
    return error ? std::string() : line;
  }
  bool closed_by_peer() {
    char c;
    boost::system::error_code error;
    // A byte that arrives instead of a close makes this false, and so does any error other than
    // EOF or reset.
    asio::read(socket, asio::buffer(&c, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }
};

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({address_v4::loopback(), port}, error);
  return !error;
}

// Two ends of a loopback TCP connection: `near` on `executor`, `far` a blocking socket.
struct LoopbackPair {
  asio::io_context far_io;
  tcp::socket near;
  tcp::socket far{far_io};
  explicit LoopbackPair(const asio::any_io_executor& executor) : near(executor) {
    // Listens on a system-chosen loopback port. Both calls below block this thread, so connect
    // must come first: its connection waits in the backlog until accept takes it.
    tcp::acceptor acceptor(executor, {address_v4::loopback(), 0});
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }
};

TEST(StreamCopy, EachWayOfCopyingPassesEveryByteAndTheEnd) {
  // 4 << 20 is 4194304 bytes. Byte i holds i * 7 mod 251, so byte 40 holds 280 - 251 = 29.
  std::string sent(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  // The platform's own way, and the buffer that macOS and a shortage of descriptors use.
  for (const bool platform_way : {true, false}) {
    test::AsyncRunner runner;
    LoopbackPair source(runner.executor());
    LoopbackPair sink(runner.executor());
    auto copied = asio::co_spawn(
        runner.executor(),
        [&]() -> asio::awaitable<bool> {
          co_return platform_way ? co_await copy_stream(source.near, sink.near)
                                 : co_await copy_through_buffer(source.near, sink.near);
        },
        asio::use_future);
    // Written from another thread because 4 MiB can fill the socket buffers on the way, and the
    // write then blocks until this thread drains sink.far.
    std::thread writer([&] {
      asio::write(source.far, asio::buffer(sent));
      // The half-close is the end the copy must pass on. copied.get() returns only once the copy
      // has finished after seeing it.
      source.far.shutdown(tcp::socket::shutdown_send);
    });
    std::string received(sent.size(), '\0');
    // Reads exactly as many bytes as were sent, so the comparison below catches lost or reordered
    // bytes.
    asio::read(sink.far, asio::buffer(received));
    writer.join();
    EXPECT_TRUE(copied.get()) << platform_way;
    EXPECT_TRUE(received == sent) << platform_way;
  }
}

const address_v4 first_guest = asio::ip::make_address_v4("127.0.0.2");
const address_v4 second_guest = asio::ip::make_address_v4("127.0.0.3");

class PortForwarderTest : public ::testing::Test {
 protected:
  // Built in declaration order: the guest needs the runner's executor, port reads the guest's
  // chosen port, and the forwarder comes last.
  test::AsyncRunner runner;
  GuestServer guest{runner.executor(), first_guest, 0};
  // The tests publish this same number while container_port stays 80, and the guest listens only
  // here, so a forwarded connection reaches the guest address at the host port number.
  std::uint16_t port = guest.port();
  PortForwarder forwarder{runner.executor()};

  common::Result<void> refresh(const json& list, address_v4 address = first_guest) {
    return runner.run(forwarder.refresh(list, address));
  }
  json running(const std::string& id, std::uint16_t host_port) {
    return json::array({container(id, "running", {tcp_port(host_port)})});
  }
  Listener listener_of(std::uint16_t p) {
    // Reads under the forwarder's lock. at() throws when p has no forwarder, and the returned
    // Listener is kept so its pointer can be compared after later refreshes.
    return runner.run([&]() -> asio::awaitable<Listener> {
      auto state = co_await forwarder.lock();
      co_return state->forwarders.at(p).listener;
    }());
  }
};

TEST_F(PortForwarderTest, ForwardsRetargetsOnTheSameListenerAndStops) {
  ASSERT_TRUE(refresh(running("web", port)));
  Client before(port);
  EXPECT_EQ(before.greeting(), "127.0.0.2");
  // Kept only as an address, to check below that retargeting reuses this listener object.
  const auto* listener = listener_of(port).get();

  // An unchanged refresh keeps the open connection.
  ASSERT_TRUE(refresh(running("web", port)));
  // Sends 2 bytes, without the literal's terminating null, so the echo reads back as the line x.
  asio::write(before.socket, asio::buffer("x\n", 2));
  EXPECT_EQ(before.greeting(), "x");

  GuestServer moved(runner.executor(), second_guest, port);
  ASSERT_TRUE(refresh(running("web", port), second_guest));
  EXPECT_EQ(listener_of(port).get(), listener);
  EXPECT_EQ(Client(port).greeting(), "127.0.0.3");
  EXPECT_TRUE(before.closed_by_peer())
      << "retargeting restarts the forwarder and cuts its connections";

  Client open(port);
  EXPECT_EQ(open.greeting(), "127.0.0.3");
  // An empty list removes web's forwarder: its open connection is cut and the port stops
  // accepting.
  ASSERT_TRUE(refresh(json::array()));
  EXPECT_TRUE(open.closed_by_peer());
  EXPECT_FALSE(accepts(port));
}

TEST_F(PortForwarderTest, StreamsArriveIntactAndHalfClosesPassBothWays) {
  // A guest service that takes everything up to the client's half-close, then sends it all
  // back and closes.
  asio::io_context guest_io;
  // The guest's system-chosen port also becomes the published host port.
  tcp::acceptor acceptor(guest_io, {second_guest, 0});
  std::thread guest_side([&] {
    boost::system::error_code error;
    auto socket = acceptor.accept(error);
    std::string received;
    // Reads until the client's half-close arrives through the forwarder. Without that EOF, this
    // thread and the join below never finish.
    asio::read(socket, asio::dynamic_buffer(received), error);
    // The socket closes when this thread ends, and the client reads that close as its EOF.
    asio::write(socket, asio::buffer(received), error);
  });
  const auto guest_port = acceptor.local_endpoint().port();
  ASSERT_TRUE(refresh(running("bulk", guest_port), second_guest));

  // Far more than any buffer in between, in a pattern that shows lost or reordered bytes.
  std::string sent(std::size_t{8} << 20, '\0');
  // 8 MiB in the same i * 7 mod 251 pattern.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  Client client(guest_port);
  asio::write(client.socket, asio::buffer(sent));
  client.socket.shutdown(tcp::socket::shutdown_send);
  std::string returned;
  boost::system::error_code ended;
  // Reads until the guest's close comes through. Getting EOF rather than a reset shows the
  // forwarder passed on a clean close.
  asio::read(client.socket, asio::dynamic_buffer(returned), ended);
  guest_side.join();
  EXPECT_EQ(ended, asio::error::eof);
  EXPECT_EQ(returned.size(), sent.size());
  EXPECT_TRUE(returned == sent);
}

TEST_F(PortForwarderTest, BindFailureChangesNothing) {
  ASSERT_TRUE(refresh(running("web", port)));
  // Holding this listener keeps a system-chosen port busy.
  auto held = bind(runner.executor(), 0);
  ASSERT_TRUE(held);
  const auto busy = (*held)->local_endpoint().port();

  // A list naming only other asks to drop web and to bind busy. The bind fails and the refresh is
  // refused as a whole.
  const auto result = refresh(running("other", busy));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "cannot publish 127.0.0.1:" + std::to_string(busy) + ": Address already in use");
  EXPECT_EQ(Client(port).greeting(), "127.0.0.2")
      << "the forwarder that is no longer desired stays";
}

TEST_F(PortForwarderTest, ReservationsRespectOwnersAndCommitKeepsLiveForwarders) {
  ASSERT_TRUE(refresh(running("web", port)));
  Client open(port);
  EXPECT_EQ(open.greeting(), "127.0.0.2");

  const auto refused = runner.run([&]() -> asio::awaitable<common::Result<void>> {
    auto state = co_await forwarder.lock();
    // The lock is moved into reserve_locked, so it ends with either the reservation or the
    // refusal.
    auto reserved = forwarder.reserve_locked(std::move(state), "db", {port}, {});
    if (!reserved) co_return std::unexpected(reserved.error());
    co_return common::Result<void>();
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "127.0.0.1:" + std::to_string(port) + " is already published by container web");

  // Binds and releases at once to learn a port number that is free at this moment.
  auto spare = bind(runner.executor(), 0);
  const auto fresh = (*spare)->local_endpoint().port();
  spare->reset();
  const auto committed = runner.run([&]() -> asio::awaitable<common::Result<void>> {
    auto state = co_await forwarder.lock();
    // web may reserve its own published port again because the owner matches.
    auto reserved = forwarder.reserve_locked(std::move(state), "web", {port, fresh}, {});
    if (!reserved) co_return std::unexpected(reserved.error());
    EXPECT_EQ(reserved->listeners.size(), 1u)
        << "the port already forwarded for the owner is not bound again";
    // Commits the reservation for web at the first guest's address.
    co_return co_await forwarder.commit(std::move(*reserved), "web", first_guest);
  }());
  ASSERT_TRUE(committed) << committed.error().message();
  asio::write(open.socket, asio::buffer("still\n", 6));
  EXPECT_EQ(open.greeting(), "still");
  EXPECT_TRUE(accepts(fresh));
}

TEST_F(PortForwarderTest, DroppedReservationReleasesItsPorts) {
  auto spare = bind(runner.executor(), 0);
  const auto fresh = (*spare)->local_endpoint().port();
  spare->reset();
  // While the reservation lives, its listener holds fresh, so a second bind there must fail.
  const auto bound_while_reserved = runner.run([&]() -> asio::awaitable<bool> {
    auto state = co_await forwarder.lock();
    auto reserved = forwarder.reserve_locked(std::move(state), "pending-create", {fresh}, {});
    co_return reserved && !bind(runner.executor(), fresh);
  }());
  EXPECT_TRUE(bound_while_reserved);
  // The reservation and its lock were destroyed when the coroutine above returned.
  EXPECT_TRUE(bind(runner.executor(), fresh)) << "the listener closed with the reservation";
  EXPECT_TRUE(refresh(json::array())) << "the state lock was released";
}

TEST_F(PortForwarderTest, ConnectionsBeyondTheLimitAreClosed) {
  ASSERT_TRUE(refresh(running("web", port)));
  std::vector<std::unique_ptr<Client>> open;
  // Each client waits for its greeting, so every connection up to the limit is known to be served
  // before the next one opens.
  for (std::size_t i = 0; i < max_forwarded_connections; ++i) {
    open.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(open.back()->greeting(), "127.0.0.2") << i;
  }
  Client refused(port);
  // The connection past the limit is accepted and then closed, so its greeting is empty.
  EXPECT_EQ(refused.greeting(), "");
  open.pop_back();
  // The permit returns once the forwarder notices the closed connection; the next client
  // that gets a greeting proves that a new connection is served again.
  for (;;) {
    Client next(port);
    if (next.greeting() == "127.0.0.2") break;
  }
}

}  // namespace
}  // namespace tarnel::daemon::ports
