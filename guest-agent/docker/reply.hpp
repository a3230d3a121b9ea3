#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/docker_request.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// Every answer carries the Docker headers and ends the connection: the daemon's relay and the Go
// client expect one request per connection.
boost::asio::awaitable<void> reply_json(DockerRequest& request, boost::beast::http::status status,
                                        const nlohmann::json& body);
// 204, 201, 200 with no body.
boost::asio::awaitable<void> reply_empty(DockerRequest& request, boost::beast::http::status status);
// {"message": ...}
boost::asio::awaitable<void> reply_message(DockerRequest& request,
                                           boost::beast::http::status status,
                                           std::string_view message);
// The status chosen by status_for_message.
boost::asio::awaitable<void> reply_error(DockerRequest& request, const common::Error& error);
// A body that is not JSON ("OK" of a ping); no body at all for HEAD.
boost::asio::awaitable<void> reply_text(DockerRequest& request, boost::beast::http::status status,
                                        std::string_view content_type, std::string_view body);

// Docker clients tell failures apart by status alone, and an error here has nothing but its text.
boost::beast::http::status status_for_message(std::string_view message);
// The status of a request that the checks of what a client asked for refuse: the client's to
// change, even where the words carry no sign of it ("too many arguments"), or where they also
// name what is unsupported ("invalid host port; automatic port allocation is unsupported").
boost::beast::http::status refusal_status(std::string_view message);

// For streamed answers (progress, logs, events, stats): writes the head with chunked encoding and
// the given content type; then write_chunk / finish_chunks. Failures mean the client went away.
boost::asio::awaitable<bool> open_chunked(DockerRequest& request, std::string_view content_type);
boost::asio::awaitable<bool> write_chunk(DockerRequest& request, std::string_view bytes);
boost::asio::awaitable<void> finish_chunks(DockerRequest& request);

// Bytes as they are, on a connection whose head this route wrote itself (a hijacked stream).
boost::asio::awaitable<bool> write_raw(DockerRequest& request, std::string_view bytes);

// A JSON value as one line of a stream: compact, bytes that are not UTF-8 replaced, a newline.
std::string json_line(const nlohmann::json& value);

}  // namespace tarnel::agent::docker
