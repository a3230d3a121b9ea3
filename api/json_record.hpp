#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::api {

// Parses one JSON value, nested at most 128 levels deep, that may be followed only by white
// space. Parser messages name the line and column of the problem ("trailing characters at
// line 1, column 12"). Where `repeated_member` is given, it receives the first member name that
// the outermost object repeats, if one does (the value keeps the last of them).
common::Result<nlohmann::json> parse_record(std::string_view text,
                                            std::optional<std::string>* repeated_member = nullptr);

// Typed member access for record decoders. Each fails with a message naming the member and the
// position of the record's end, in the style of the parser's own messages.
class RecordFields {
 public:
  RecordFields(const nlohmann::json& object, std::string_view text);

  common::Result<const nlohmann::json*> required(std::string_view name) const;
  common::Result<std::string> string(std::string_view name) const;
  common::Result<std::uint64_t> unsigned_integer(std::string_view name, std::uint64_t max) const;
  // Absent and null both read as no value.
  common::Result<std::optional<std::uint64_t>> nullable_unsigned(std::string_view name,
                                                                 std::uint64_t max) const;
  common::Result<std::optional<double>> nullable_number(std::string_view name) const;
  const nlohmann::json* find(std::string_view name) const;

  common::Error error(std::string_view what) const;

 private:
  const nlohmann::json& object_;
  std::string_view text_;
};

}  // namespace tarnel::api
