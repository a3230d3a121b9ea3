/*
 * Decodes a session request body strictly. Each member of the JSON object is looked up in a table
 * that maps its name to a reader tied to one SessionOptions field, and the first unknown name or
 * wrongly typed value ends decoding with an "invalid session request" message. Members that are
 * absent keep the defaults of SessionOptions. session_environment adds a default terminal type
 * when a list names none.
 */
#include "guest-agent/containers/sessions/session_options.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "api/json_record.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::sessions {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

Result<void> invalid(std::string_view member, std::string_view expected) {
  return fail("invalid session request: " + std::string(member) + " must be " +
              std::string(expected));
}

}  // namespace

Result<SessionOptions> decode_session_options(std::string_view body) {
  auto parsed = api::parse_record(body);
  if (!parsed) return fail("invalid session request: " + parsed.error().message());
  if (!parsed->is_object()) return fail("invalid session request: expected an object");
  SessionOptions options;
  // Each factory returns a reader that holds a reference to one field of options. The readers
  // exist only within this call, while options is alive.
  auto text = [](std::string& out) {
    return [&out](std::string_view name, const json& value) -> Result<void> {
      if (!value.is_string()) return invalid(name, "a string");
      out = value.get<std::string>();
      return {};
    };
  };
  auto flag = [](bool& out) {
    return [&out](std::string_view name, const json& value) -> Result<void> {
      if (!value.is_boolean()) return invalid(name, "a boolean");
      out = value.get<bool>();
      return {};
    };
  };
  auto texts = [](std::vector<std::string>& out) {
    return [&out](std::string_view name, const json& value) -> Result<void> {
      if (!value.is_array() || !std::all_of(value.begin(), value.end(),
                                            [](const json& item) { return item.is_string(); })) {
        return invalid(name, "a list of strings");
      }
      out = value.get<std::vector<std::string>>();
      return {};
    };
  };
  auto size = [](std::uint16_t& out) {
    return [&out](std::string_view name, const json& value) -> Result<void> {
      // is_number_unsigned rejects negative numbers and floats, so -1 or 80.5 are refused, while
      // 65536 fails the bound. A size of 0 passes here.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
        return invalid(name, "a number from 0 to 65535");
      }
      out = value.get<std::uint16_t>();
      return {};
    };
  };
  using Reader = std::function<Result<void>(std::string_view, const json&)>;
  const std::map<std::string, Reader, std::less<>> members{
      {"id", text(options.id)},
      {"attach", flag(options.attach)},
      {"command", texts(options.command)},
      {"env", texts(options.env)},
      {"workdir", text(options.workdir)},
      {"user", text(options.user)},
      {"stdin", flag(options.stdin)},
      {"tty", flag(options.tty)},
      {"width", size(options.width)},
      {"height", size(options.height)},
  };
  for (const auto& [name, value] : parsed->items()) {
    const auto reader = members.find(name);
    if (reader == members.end())
      return fail("invalid session request: unknown field \"" + name + "\"");
    // Decoding stops at the first bad member met while iterating, so only that member is named in
    // the error, and fields read before it are dropped along with options.
    if (auto read = reader->second(name, value); !read) return std::unexpected(read.error());
  }
  return options;
}

std::vector<std::string> session_environment(std::vector<std::string> env) {
  // Only an entry that starts with exactly "TERM=" counts. For example, {"TERM=dumb"} is left as
  // it is, while {"PATH=/bin"} gets "TERM=xterm-256color" added.
  const bool names_terminal = std::any_of(
      env.begin(), env.end(), [](const std::string& entry) { return entry.starts_with("TERM="); });
  if (!names_terminal) env.push_back("TERM=xterm-256color");
  return env;
}

}  // namespace tarnel::agent::sessions
