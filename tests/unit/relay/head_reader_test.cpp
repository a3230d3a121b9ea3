/*
 * Checks read_head, which reads a stream until an HTTP head ends at its blank line, returns the
 * head, and leaves the bytes read past it in the caller's buffer. read_from writes the pieces into
 * one end of a local socket pair and shuts down sending. It then reads from the other end inside a
 * coroutine run to completion.
 */
#include "daemon/relay/head_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "tests/support/run_command.hpp"

namespace tarnel::daemon::relay {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// The head or its error, and what the buffer held afterwards.
struct Read {
  common::Result<std::string> head;
  std::string rest;
};

// Sends `pieces` one write each, then ends the stream, and reads one head from it.
Read read_from(const std::vector<std::string>& pieces, std::string buffer = {}) {
  return test::run_to_end([&]() -> asio::awaitable<Read> {
    auto executor = co_await asio::this_coro::executor;
    stream_protocol::socket writer(executor), reader(executor);
    asio::local::connect_pair(writer, reader);
    // The pieces are small enough for the socket buffer.
    for (const auto& piece : pieces) asio::write(writer, asio::buffer(piece));
    // Ending the send side lets read_head see the end of the stream when the head is incomplete.
    writer.shutdown(stream_protocol::socket::shutdown_send);
    auto head = co_await read_head(reader, buffer);
    co_return Read{std::move(head), buffer};
  }());
}

// Two writes split at every offset, empty pieces included, must give the same head and the same
// leftover body.
TEST(HeadReader, SameHeadAtEveryCut) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::string stream = head + "body";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const auto read = read_from({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_TRUE(read.head) << cut << ": " << read.head.error().message();
    EXPECT_EQ(*read.head, head) << cut;
    EXPECT_EQ(read.rest, "body") << cut;
  }
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    const auto read = read_from({head.substr(0, cut)});
    ASSERT_FALSE(read.head) << cut;
    EXPECT_EQ(read.head.error().message(), "Docker connection closed before complete HTTP headers");
  }
}

// A head already complete in the buffer is returned without using the socket's bytes, so "ignored"
// never shows up in the rest.
TEST(HeadReader, TakesWhatWasReadBeforeFirst) {
  const auto read = read_from({"ignored"}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200");
  ASSERT_TRUE(read.head);
  EXPECT_EQ(*read.head, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(read.rest, "HTTP/1.1 200");
}

TEST(HeadReader, HeadsEndWithinTheirLimit) {
  const auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nX: ";
    // Pads one header so the head, final CRLF CRLF included, is exactly size bytes.
    head.append(size - head.size() - 4, 'x');
    return head + "\r\n\r\n";
  };
  const auto largest = read_from({head_of(65536) + "after"});
  ASSERT_TRUE(largest.head) << largest.head.error().message();
  EXPECT_EQ(largest.head->size(), 65536u);
  // Reads stop once the head is whole; what came after it stays for the next reader.
  EXPECT_TRUE(std::string("after").starts_with(largest.rest)) << largest.rest;
  // One byte over 65536 is refused, as is a stream with no blank line at all.
  for (const auto& stream : {head_of(65537), std::string(70000, 'x')}) {
    const auto read = read_from({stream});
    ASSERT_FALSE(read.head);
    EXPECT_EQ(read.head.error().message(), "Docker HTTP headers are too large");
  }
}

}  // namespace
}  // namespace tarnel::daemon::relay
