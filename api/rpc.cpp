/*
 * Turns RPC requests and reply events into single compact JSON lines and back. Encoding builds
 * ordered objects, so members come out in insertion order. Decoding parses the line once, then
 * reads typed members through the record helper and returns the first failure as the result's
 * error. Events pick their shape by the `type` member, and an unknown type is refused.
 */
#include "api/rpc.hpp"

#include <limits>

#include "api/json_record.hpp"

namespace tarnel::api {

using ordered = nlohmann::ordered_json;

namespace {

// Text members may carry arbitrary process output; invalid UTF-8 is replaced, never fatal.
std::string compact(const ordered& object) {
  // Indent -1 gives one line, and ensure_ascii false writes non-ASCII text as raw UTF-8 rather
  // than as escapes.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encode(const Request& request) {
  ordered object;
  object["version"] = request.version;
  object["method"] = request.method;
  // An absent params member is left out altogether rather than written as null.
  if (request.params) object["params"] = *request.params;
  return compact(object);
}

std::string encode(const RpcEvent& event) {
  ordered object;
  std::visit(
      [&object](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, RpcEvent::Stdout>) {
          object["type"] = "stdout";
          object["data"] = variant.data;
        } else if constexpr (std::is_same_v<T, RpcEvent::Stderr>) {
          object["type"] = "stderr";
          object["data"] = variant.data;
        } else if constexpr (std::is_same_v<T, RpcEvent::Result>) {
          object["type"] = "result";
          object["data"] = variant.data;
        } else {
          // Only Error is left after the three other alternatives, so it writes code and message
          // instead of data.
          object["type"] = "error";
          object["code"] = variant.code;
          object["message"] = variant.message;
        }
      },
      event.value);
  return compact(object);
}

common::Result<Request> decode_request(std::string_view line) {
  auto json = parse_record(line);
  if (!json) return std::unexpected(json.error());
  const RecordFields fields(*json, line);
  // Bounded by the uint32 maximum, which the narrowing cast below relies on.
  auto version = fields.unsigned_integer("version", std::numeric_limits<std::uint32_t>::max());
  if (!version) return std::unexpected(version.error());
  auto method = fields.string("method");
  if (!method) return std::unexpected(method.error());
  Request request{static_cast<std::uint32_t>(*version), std::move(*method), std::nullopt};
  // Any JSON value is kept as params, null included.
  if (const auto* params = fields.find("params")) request.params = *params;
  return request;
}

common::Result<RpcEvent> decode_event(std::string_view line) {
  auto json = parse_record(line);
  if (!json) return std::unexpected(json.error());
  const RecordFields fields(*json, line);
  auto type = fields.string("type");
  if (!type) return std::unexpected(type.error());

  if (*type == "stdout" || *type == "stderr") {
    auto data = fields.string("data");
    if (!data) return std::unexpected(data.error());
    if (*type == "stdout") return RpcEvent{RpcEvent::Stdout{std::move(*data)}};
    return RpcEvent{RpcEvent::Stderr{std::move(*data)}};
  }
  if (*type == "result") {
    // Unlike the text events, a result's data may be any JSON value, so it only has to be present.
    auto data = fields.required("data");
    if (!data) return std::unexpected(data.error());
    return RpcEvent{RpcEvent::Result{**data}};
  }
  if (*type == "error") {
    auto code = fields.string("code");
    if (!code) return std::unexpected(code.error());
    auto message = fields.string("message");
    if (!message) return std::unexpected(message.error());
    return RpcEvent{RpcEvent::Error{std::move(*code), std::move(*message)}};
  }
  return std::unexpected(fields.error("unknown variant `" + *type +
                                      "`, expected one of `stdout`, `stderr`, `result`, `error`"));
}

}  // namespace tarnel::api
