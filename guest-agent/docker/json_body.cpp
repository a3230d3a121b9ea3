#include "guest-agent/docker/json_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>

#include "guest-agent/docker/freed_memory.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto body_timeout = 30s;
constexpr std::string_view trailing_or_oversized =
    "invalid JSON body: trailing data or oversized request";

// Accepts any one JSON value and leaves what follows it unread, so that a body refused by the
// strict parser can be told apart: trailing data, or a broken value.
struct AcceptValue : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string reason_of(const json::exception& failure) {
  std::string_view text = failure.what();
  if (text.starts_with('[')) {
    const std::size_t end = text.find("] ");
    if (end != text.npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == text.npos;
}

// Thrown out of the parser when a body holds more values than one request may make.
struct TooManyValues {};

}  // namespace

common::Result<json> parse_json_object(std::string_view body) {
  if (only_white_space(body)) return json::object();
  // Each value costs a node and, in a container, room in its parent: counted as they are made,
  // the body's cost is known before it has all been built.
  std::size_t values = 0;
  const json::parser_callback_t count = [&values](int, json::parse_event_t event, json&) {
    const bool made = event == json::parse_event_t::value ||
                      event == json::parse_event_t::object_start ||
                      event == json::parse_event_t::array_start;
    if (made && ++values > max_json_values) throw TooManyValues{};
    return true;
  };
  try {
    json value = json::parse(body, count);
    if (!value.is_object()) return common::fail("invalid JSON object");
    return value;
  } catch (const json::parse_error& failure) {
    AcceptValue accept;
    if (json::sax_parse(body, &accept, json::input_format_t::json, false)) {
      return common::fail(std::string(trailing_or_oversized));
    }
    return common::fail("invalid JSON body: " + reason_of(failure));
  } catch (const json::out_of_range&) {
    return common::fail("invalid JSON body: a number is too large");
  } catch (const TooManyValues&) {
    return common::fail("invalid JSON body: more than " + std::to_string(max_json_values) +
                        " values");
  }
}

asio::awaitable<common::Result<json>> read_json_object(DockerRequest& request) {
  // A declared length above the limit is refused before anything is read.
  if (request.head.content_length().value_or(0) > max_json_body_bytes) {
    co_return common::fail(std::string(trailing_or_oversized));
  }
  http::request_parser<http::string_body> parser(std::move(request.head));
  parser.body_limit(max_json_body_bytes);
  request.stream.expires_after(body_timeout);
  auto [error, read] = co_await http::async_read(request.stream, request.buffer, parser,
                                                 asio::as_tuple(asio::use_awaitable));
  // The fields go back, so that the route still sees the request's head.
  request.head.get().base() = parser.get().base();
  request.large_body = parser.get().body().size() >= large_body_bytes;
  if (error == http::error::body_limit) co_return common::fail(std::string(trailing_or_oversized));
  if (error) co_return common::fail("invalid JSON body: " + error.message());
  co_return parse_json_object(parser.get().body());
}

}  // namespace tarnel::agent::docker
