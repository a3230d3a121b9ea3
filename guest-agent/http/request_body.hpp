#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string_view>

#include "guest-agent/http/stream.hpp"

namespace tarnel::agent {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Reads the body of a request whose head has been read, within the protocol's request limit.
// A declared length above the limit is answered with 413 and `too_large` before anything is
// read, a body that fails to arrive within it with 413 and the reason; nothing is returned then.
boost::asio::awaitable<std::optional<HttpRequest>> read_request_body(
    HttpStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& head,
    std::string_view too_large);

}  // namespace tarnel::agent
