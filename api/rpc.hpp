#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::api {

inline constexpr std::uint32_t protocol_version = 1;

// One request per connection, sent by whoever opens it.
struct Request {
  std::uint32_t version = protocol_version;
  std::string method;
  // Usually an object; absent reads as null.
  std::optional<nlohmann::json> params;
};

// One reply line: zero or more Stdout/Stderr, then exactly one Result or Error.
struct RpcEvent {
  struct Stdout {
    std::string data;
  };
  struct Stderr {
    std::string data;
  };
  struct Result {
    nlohmann::json data;
  };
  struct Error {
    std::string code;
    std::string message;
  };

  std::variant<Stdout, Stderr, Result, Error> value;

  bool is_terminal() const {
    return std::holds_alternative<Result>(value) || std::holds_alternative<Error>(value);
  }
};

// Compact JSON, members in the order version, method, params; no newline.
std::string encode(const Request& request);
// Compact JSON with `type` first; no newline.
std::string encode(const RpcEvent& event);

// Members may come in any order and unknown members are ignored; the version is not checked
// here (receivers refuse anything but protocol_version themselves).
common::Result<Request> decode_request(std::string_view line);
common::Result<RpcEvent> decode_event(std::string_view line);

}  // namespace tarnel::api
