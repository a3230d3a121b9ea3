#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

// How results and events look on the terminal and to programs.
namespace tarnel::cli {

// The text of a JSON value in a table cell or as a plain value: "-" for null, strings with tabs,
// line breaks and escape characters turned into spaces, anything else as compact JSON.
std::string cell_text(const nlohmann::json& value);

// The result of `method` as printed without --json.
std::string render_result(std::string_view method, const nlohmann::json& result);

// Pretty JSON with two-space indentation and a newline.
std::string pretty_json(const nlohmann::json& value);

// Compact JSON and a newline: one line of a --json event stream.
std::string json_line(const nlohmann::json& value);

// The exit status after `method` succeeded with `result`: the command's own status for
// container.exec, 0 for everything else.
common::Result<int> success_status(std::string_view method, const nlohmann::json& result);

}  // namespace tarnel::cli
