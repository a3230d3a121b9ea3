#include "api/json_record.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>

#include "common/json_members.hpp"

namespace tarnel::api {
namespace {

// "line L, column C" (both counted from 1) of the byte at `index`, as the parser words it.
std::string position(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  const auto before = text.substr(0, index);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? index + 1 : index - last_newline;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Deeper than any record needs. The parser itself copes with any depth, but copying,
// printing and comparing a value recurse once per level, and a single line within the
// protocol's limits could otherwise nest deep enough to exhaust the stack.
constexpr std::size_t max_depth = 128;

// The index of the bracket that opens a level past max_depth, if one does. Brackets inside
// strings do not count.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// A strict parse reports "expected end of input" when something follows the first value.
bool is_trailing_error(std::string_view message) {
  return message.find("; expected end of input") != std::string_view::npos;
}

// The parser's own tree builder, keeping the first failure as a message instead of throwing
// it. Its messages already carry line and column, except for a number beyond the range of a
// double, which is told apart from a syntax error and says nothing of where it is.
class RecordBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  RecordBuilder(nlohmann::json& result, std::string_view text,
                std::optional<std::string>* repeated_member)
      : json_sax_dom_parser(result, false), text_(text), repeated_member_(repeated_member) {}

  // The parser calls these by the builder's own type, so they stand in for the base's.
  bool start_object(std::size_t elements) {
    ++depth_;
    return json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t elements) {
    ++depth_;
    return json_sax_dom_parser::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool key(std::string& name) {
    if (repeated_member_ != nullptr && depth_ == 1 && !*repeated_member_ &&
        !outer_keys_.insert(name).second) {
      *repeated_member_ = name;
    }
    return json_sax_dom_parser::key(name);
  }

  template <class Exception>
  bool parse_error(std::size_t byte, const std::string& token, const Exception& e) {
    // `byte` counts the characters read, so the last one read is the one before it.
    const std::size_t last_read = byte == 0 ? 0 : byte - 1;
    if constexpr (std::is_same_v<Exception, nlohmann::json::out_of_range>) {
      failure_ = "number out of range at " + position(text_, last_read);
    } else if (is_trailing_error(e.what())) {
      // "unexpected ..." would hide what is really wrong.
      failure_ = "trailing characters at " + position(text_, last_read);
    } else {
      failure_ = e.what();
    }
    return json_sax_dom_parser::parse_error(byte, token, e);
  }

  const std::string& failure() const { return failure_; }

 private:
  std::string_view text_;
  std::string failure_;
  std::optional<std::string>* repeated_member_;
  std::size_t depth_ = 0;
  std::set<std::string> outer_keys_;
};

}  // namespace

common::Result<nlohmann::json> parse_record(std::string_view text,
                                            std::optional<std::string>* repeated_member) {
  if (const auto at = too_deep_at(text)) {
    return common::fail("recursion limit exceeded at " + position(text, *at));
  }
  nlohmann::json value;
  RecordBuilder builder(value, text, repeated_member);
  if (!nlohmann::json::sax_parse(text, &builder)) return common::fail(builder.failure());
  return value;
}

RecordFields::RecordFields(const nlohmann::json& object, std::string_view text)
    : object_(object), text_(text) {}

common::Error RecordFields::error(std::string_view what) const {
  // Like the parser, point at the last character read: the end of the record.
  return common::Error(std::string(what) + " at " +
                       position(text_, text_.empty() ? 0 : text_.size() - 1));
}

const nlohmann::json* RecordFields::find(std::string_view name) const {
  return common::find_member(object_, name);
}

common::Result<const nlohmann::json*> RecordFields::required(std::string_view name) const {
  if (!object_.is_object()) return std::unexpected(error("invalid type: expected an object"));
  if (const auto* value = find(name)) return value;
  return std::unexpected(error("missing field `" + std::string(name) + "`"));
}

common::Result<std::string> RecordFields::string(std::string_view name) const {
  auto value = required(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(
        error("invalid type for `" + std::string(name) + "`: expected a string"));
  }
  return (*value)->get<std::string>();
}

namespace {

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

}  // namespace

common::Result<std::uint64_t> RecordFields::unsigned_integer(std::string_view name,
                                                             std::uint64_t max) const {
  auto value = required(name);
  if (!value) return std::unexpected(value.error());
  if (auto number = as_unsigned(**value, max)) return *number;
  return std::unexpected(error("invalid value for `" + std::string(name) +
                               "`: expected an unsigned integer up to " + std::to_string(max)));
}

common::Result<std::optional<std::uint64_t>> RecordFields::nullable_unsigned(
    std::string_view name, std::uint64_t max) const {
  const auto* value = find(name);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (auto number = as_unsigned(*value, max)) return number;
  return std::unexpected(
      error("invalid value for `" + std::string(name) + "`: expected an unsigned integer or null"));
}

common::Result<std::optional<double>> RecordFields::nullable_number(std::string_view name) const {
  const auto* value = find(name);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (value->is_number()) return value->get<double>();
  return std::unexpected(error("invalid type for `" + std::string(name) + "`: expected a number"));
}

}  // namespace tarnel::api
