/*
 * Turns container output into log records and back: cut_records splits output into record texts at
 * points cut_point picks, log_time gives a record its time, and encode_log_line and
 * decode_log_line move a record to and from one JSON line.
 */
#include "guest-agent/containers/logs/log_record.hpp"

#include <fmt/format.h>

#include <ctime>

#include "nlohmann/json.hpp"

namespace tarnel::agent::logs {
namespace {

using nlohmann::json;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to cut `text` so that the first piece has at most `limit` bytes: before a character
// that begins before the limit and ends after it, else at the limit.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // A UTF-8 character has at most three continuation bytes.
  while (cut > limit - 3 && is_continuation(text[cut])) --cut;
  const bool starts_character = static_cast<unsigned char>(text[cut]) >= 0xC0;
  return cut < limit && starts_character ? cut : limit;
}

}  // namespace

std::string log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder, which
  // is moved into range by borrowing a second: -1.5 s gives -1 and -500000000, then -2 and
  // 500000000.
  long fraction = static_cast<long>(nanos % 1'000'000'000);
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    // Example: 120000000 is printed as nine digits and trimmed to 12, giving .12.
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + "Z";
}

std::vector<std::string_view> cut_records(std::string_view output) {
  std::vector<std::string_view> records;
  while (!output.empty()) {
    const std::size_t piece = cut_point(output, max_record_bytes);
    records.push_back(output.substr(0, piece));
    output.remove_prefix(piece);
  }
  return records;
}

std::string encode_log_line(const LogRecord& record) {
  const json line{
      {"log", record.log}, {"stream", stream_name(record.stream)}, {"time", record.time}};
  // Without the replace handler, dump throws on bytes that are not UTF-8.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<LogRecord> decode_log_line(std::string_view line) {
  // With exceptions off, bad JSON parses to a discarded value, which is_object rejects.
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto log = value.find("log");
  const auto stream = value.find("stream");
  const auto time = value.find("time");
  if (log == value.end() || stream == value.end() || time == value.end() || !log->is_string() ||
      !time->is_string() || !stream->is_string()) {
    return std::nullopt;
  }
  LogRecord record{log->get<std::string>(), StdStream::out, time->get<std::string>()};
  if (*stream == "stderr") {
    record.stream = StdStream::err;
  } else if (*stream != "stdout") {
    return std::nullopt;
  }
  return record;
}

}  // namespace tarnel::agent::logs
