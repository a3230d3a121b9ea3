#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace tarnel::agent {

// One connection on the agent socket, with Beast's deadlines.
using HttpStream =
    boost::beast::basic_stream<boost::asio::local::stream_protocol, boost::asio::any_io_executor,
                               boost::beast::unlimited_rate_policy>;

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A plain-text answer (the text and a newline) after which the connection is closed.
HttpResponse text_response(boost::beast::http::status status, std::string_view text);

// Writes a complete response; failures end the connection and are not reported further.
boost::asio::awaitable<void> write_response(HttpStream& stream, HttpResponse response);

}  // namespace tarnel::agent
