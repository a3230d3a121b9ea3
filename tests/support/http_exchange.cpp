/*
 * Test helpers that speak raw HTTP over a connected Unix socket: rpc_post and padded_line build
 * the request bytes, and http_exchange writes them and parses a single reply into an HttpReply.
 */
#include "tests/support/http_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

HttpReply http_exchange(asio::local::stream_protocol::socket& connection,
                        const std::string& request) {
  // The agent may answer before the whole request is written (an oversized body).
  boost::beast::error_code write_error;
  asio::write(connection, asio::buffer(request), write_error);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body limit so that large replies are read whole.
  parser.body_limit(boost::none);
  boost::beast::error_code error;
  http::read(connection, buffer, parser, error);
  // A failed read marks the test as failed but still returns whatever the parser holds.
  EXPECT_FALSE(error) << error.message();
  const auto& response = parser.get();
  HttpReply reply{static_cast<int>(response.result_int()),
                  std::string(response[http::field::content_type]),
                  response.body(),
                  {}};
  // A header that appears more than once in the reply keeps only its last value in the map.
  for (const auto& field : response) {
    reply.headers[std::string(field.name_string())] = std::string(field.value());
  }
  return reply;
}

std::string rpc_post(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: tarnel\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string padded_line(const nlohmann::json& request, std::size_t size) {
  std::string line = request.dump();
  // size counts the newline: for example, a 7-byte dump with size 10 gets 2 spaces and then the
  // newline. A size no larger than the dump's length cuts the JSON.
  line.resize(size - 1, ' ');
  return line + "\n";
}

}  // namespace tarnel::test
