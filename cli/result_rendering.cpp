/*
 * Turns daemon results into terminal text. List methods with an array result become aligned
 * tables, and container.wait prints its exit code. Streamed methods print nothing, strings print
 * raw, and anything else prints as pretty JSON. Each column tries its candidate member names in
 * order, so lowercase and capitalised spellings fill the same column. success_status maps
 * container.exec's exit_code to a process status.
 */
#include "cli/result_rendering.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/json_members.hpp"
#include "common/utf8.hpp"

namespace tarnel::cli {
namespace {

struct Column {
  std::string_view title;
  std::vector<std::string_view> members;  // the first one present gives the cell
};

// Returns a pointer to function-local statics that stay valid for the whole program; null means
// the method has no table layout.
const std::vector<Column>* table_columns(std::string_view method) {
  static const std::vector<Column> containers{{"ID", {"id", "ID"}},
                                              {"NAME", {"name", "Names"}},
                                              {"IMAGE", {"image", "Image"}},
                                              {"STATE", {"state", "State", "Status"}},
                                              {"PORTS", {"ports", "Ports"}}};
  static const std::vector<Column> images{
      {"IMAGE", {"reference"}}, {"ID", {"id", "ID"}}, {"SIZE (BYTES)", {"size", "Size"}}};
  static const std::vector<Column> volumes{{"NAME", {"name", "Name"}},
                                           {"MOUNTPOINT", {"mountpoint", "Mountpoint"}}};
  if (method == "container.list") return &containers;
  if (method == "image.list") return &images;
  if (method == "volume.list") return &volumes;
  return nullptr;
}

std::string dump(const nlohmann::json& value, int indent) {
  // Replace rather than throw: a daemon's text is shown even if it is not valid UTF-8.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A column with none of its members in the row shows "-", as does a member whose value is null.
std::string member_cell(const nlohmann::json& row, const Column& column) {
  for (const auto member : column.members) {
    if (const auto* found = common::find_member(row, member)) return cell_text(*found);
  }
  return "-";
}

std::string render_table(const std::vector<Column>& columns, const nlohmann::json& rows) {
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back();
  for (const auto& column : columns) lines.back().emplace_back(column.title);
  for (const auto& row : rows) {
    auto& cells = lines.emplace_back();
    for (const auto& column : columns) cells.push_back(member_cell(row, column));
  }

  // Widths count Unicode scalars rather than bytes, so "é" is one column wide, not two.
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& cells : lines) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      widths[i] = std::max(widths[i], common::scalar_count(cells[i]));
    }
  }

  std::string out;
  for (const auto& cells : lines) {
    // Every cell except the last is padded to its column width plus two spaces, and the last is
    // not padded, so no line ends in spaces. With width 4, "ID" gets 4 - 2 + 2 = 4 spaces.
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      out += cells[i];
      out.append(widths[i] - common::scalar_count(cells[i]) + 2, ' ');
    }
    out += cells.back();
    out += '\n';
  }
  return out;
}

}  // namespace

std::string cell_text(const nlohmann::json& value) {
  if (value.is_null()) return "-";
  if (!value.is_string()) return dump(value, -1);
  auto text = value.get<std::string>();
  // Control characters that would break a row or drive the terminal become spaces.
  std::ranges::replace_if(
      text, [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == '\x1b'; }, ' ');
  return text;
}

std::string pretty_json(const nlohmann::json& value) { return dump(value, 2) + "\n"; }

std::string json_line(const nlohmann::json& value) { return dump(value, -1) + "\n"; }

std::string render_result(std::string_view method, const nlohmann::json& result) {
  if (const auto* columns = table_columns(method); columns != nullptr && result.is_array()) {
    return render_table(*columns, result);
  }
  if (method == "container.wait") {
    const auto* exit_code = common::find_member(result, "exit_code");
    return (exit_code == nullptr ? std::string("-") : cell_text(*exit_code)) + "\n";
  }
  // Their output was already written as stdout and stderr events, so the result adds nothing.
  if (method == "container.logs" || method == "container.exec") return "";
  if (result.is_string()) return result.get<std::string>() + "\n";
  return pretty_json(result);
}

common::Result<int> success_status(std::string_view method, const nlohmann::json& result) {
  if (method != "container.exec") return 0;
  const auto* exit_code = common::find_member(result, "exit_code");
  const bool valid = exit_code != nullptr && exit_code->is_number_integer() &&
                     (exit_code->is_number_unsigned() || exit_code->get<std::int64_t>() >= 0);
  if (!valid) return common::fail("daemon returned an invalid exec exit code");
  const auto code = exit_code->get<std::uint64_t>();
  // Codes above 255 cannot be a process status and become 1, so 300 gives 1.
  return code <= 255 ? static_cast<int>(code) : 1;
}

}  // namespace tarnel::cli
