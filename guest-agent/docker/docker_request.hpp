#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/http/stream.hpp"

namespace tarnel::agent::docker {

// A Docker API request whose head has been read and whose body has not.
struct DockerRequest {
  HttpStream& stream;
  boost::beast::flat_buffer& buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body>& head;
  std::string path;                 // without the API version prefix, "/" when empty
  std::vector<std::string> params;  // the `{...}` segments of the matched pattern, decoded
  std::map<std::string, std::string, std::less<>> query;  // percent-decoded; last value wins
  // Set when the body read was large: the memory it took is given back once the request is done.
  bool large_body = false;

  std::string_view method() const;                           // "GET", "POST", ...
  std::string_view header(std::string_view name) const;      // empty when absent
  std::string_view query_value(std::string_view key) const;  // empty when absent
  bool query_flag(std::string_view key) const;               // "1" or "true" in any case
};

// Strips what ^/v[0-9]+\.[0-9]+ matches: "/v1.47/containers/json" -> "/containers/json"; an
// empty remainder is "/".
std::string_view without_api_version(std::string_view path);

// Undoes %XX escapes, and '+' as a space when `plus_is_space` (query strings); a malformed
// escape stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The pairs of a query string ("a=1&b=x%20y"), decoded; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> parse_query(std::string_view query);
// Every value of `key` in a query string, decoded, in order ("t=a&t=b": both tags).
std::vector<std::string> query_values(std::string_view query, std::string_view key);

// "1" or "true" in any case: how the Docker API spells a boolean in a query.
bool is_true_flag(std::string_view value);
// Docker's reading of a flag that is on unless a client turns it off: "0", "no", "false" or
// "none" in any case (docker-py sends "False").
bool is_false_flag(std::string_view value);

}  // namespace tarnel::agent::docker
