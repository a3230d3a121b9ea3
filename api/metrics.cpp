/*
 * Fetches VM metrics from the daemon's control socket and converts them between the Metrics struct
 * and their JSON line. query_metrics puts a 2-second deadline around exchange, which connects,
 * writes the fixed vm.metrics request, reads one reply line, decodes it and rejects any version
 * other than metrics_version. decode_metrics parses the line with parse_record and reads each
 * field through RecordFields, failing on the first bad one. The nested guest object goes to
 * decode_guest when it is present and not null. encode writes the same fields in a fixed order
 * through ordered_json.
 */
#include "api/metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <limits>

#include "api/json_record.hpp"
#include "api/limits.hpp"
#include "api/vm_root.hpp"
#include "common/deadline.hpp"
#include "common/unix_endpoint.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::api {
namespace asio = boost::asio;
using ordered = nlohmann::ordered_json;

namespace {

constexpr auto metrics_deadline = std::chrono::seconds(2);
// The request is fixed text that already ends in a newline, so no encoding step runs before it is
// written.
constexpr std::string_view metrics_request = "{\"version\":1,\"method\":\"vm.metrics\"}\n";
// Fields stored as uint32 are read with this bound, so the static_casts below cannot truncate.
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

template <class T>
ordered nullable(const std::optional<T>& value) {
  // An empty optional is written as JSON null rather than leaving the member out.
  return value ? ordered(*value) : ordered(nullptr);
}

ordered to_json(const GuestMetrics& guest) {
  ordered object;
  // NaN and infinity are not valid JSON numbers, so they are written as null, the same as a
  // missing reading.
  const bool finite = guest.cpu_usage_percent && std::isfinite(*guest.cpu_usage_percent);
  object["cpu_usage_percent"] = finite ? ordered(*guest.cpu_usage_percent) : ordered(nullptr);
  object["memory_used_bytes"] = guest.memory_used_bytes;
  object["memory_total_bytes"] = guest.memory_total_bytes;
  object["disk_used_bytes"] = guest.disk_used_bytes;
  object["disk_total_bytes"] = guest.disk_total_bytes;
  object["uptime_seconds"] = guest.uptime_seconds;
  return object;
}

common::Result<GuestMetrics> decode_guest(const nlohmann::json& object, std::string_view text) {
  const RecordFields fields(object, text);
  GuestMetrics guest;
  auto cpu = fields.nullable_number("cpu_usage_percent");
  if (!cpu) return std::unexpected(cpu.error());
  guest.cpu_usage_percent = *cpu;
  // Each name is paired with a pointer to its field. All five must be unsigned integers, and the
  // first one that is missing or out of range fails the whole guest object.
  for (auto [name, target] : {std::pair{"memory_used_bytes", &guest.memory_used_bytes},
                              {"memory_total_bytes", &guest.memory_total_bytes},
                              {"disk_used_bytes", &guest.disk_used_bytes},
                              {"disk_total_bytes", &guest.disk_total_bytes},
                              {"uptime_seconds", &guest.uptime_seconds}}) {
    auto value = fields.unsigned_integer(name, u64_max);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  return guest;
}

// Reads one line a byte at a time, so nothing past the newline is consumed.
asio::awaitable<common::Result<std::string>> read_reply_line(
    asio::local::stream_protocol::socket& socket) {
  std::string line;
  char byte = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                             asio::as_tuple(asio::use_awaitable));
    // Any end of file before the newline fails here, including a connection closed without any
    // reply.
    if (ec == asio::error::eof) co_return common::fail("unexpected end of file");
    if (ec) co_return std::unexpected(common::Error(std::error_code(ec)));
    if (byte == '\n') co_return line;
    // The check comes before the push, so a 16384-byte line followed by '\n' is returned, while a
    // 16385th byte that is not a newline fails.
    if (line.size() == max_metrics_bytes) co_return common::fail("frame too large");
    line.push_back(byte);
  }
}

asio::awaitable<common::Result<Metrics>> exchange(std::filesystem::path socket_path) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  const auto unavailable = [] {
    return common::fail("Daemon unavailable. Start tarneld to see VM metrics.");
  };
  auto endpoint = common::unix_endpoint(socket_path);
  // Endpoint and connect failures give the same message, which tells the user to start the daemon.
  if (!endpoint) co_return unavailable();
  auto [connect_error] =
      co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return unavailable();

  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(metrics_request),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(common::Error(std::error_code(write_error)));

  auto line = co_await read_reply_line(socket);
  if (!line) co_return std::unexpected(line.error());
  auto metrics = decode_metrics(*line);
  if (!metrics) co_return std::unexpected(metrics.error());
  // The version is checked only after a full decode, so a reply of another version whose fields
  // differ fails on those fields first.
  if (metrics->version != metrics_version)
    co_return common::fail("Unsupported daemon metrics protocol");
  co_return std::move(*metrics);
}

}  // namespace

std::string encode(const Metrics& metrics, int indent) {
  ordered object;
  object["version"] = metrics.version;
  object["vm_name"] = metrics.vm_name;
  object["state"] = metrics.state;
  object["sampled_at_unix_ms"] = metrics.sampled_at_unix_ms;
  object["guest_sample_age_ms"] = nullable(metrics.guest_sample_age_ms);
  object["cpu_limit"] = metrics.cpu_limit;
  object["memory_limit_bytes"] = metrics.memory_limit_bytes;
  object["disk_capacity_bytes"] = metrics.disk_capacity_bytes;
  object["host_disk_allocated_bytes"] = nullable(metrics.host_disk_allocated_bytes);
  object["guest"] = metrics.guest ? to_json(*metrics.guest) : ordered(nullptr);
  // The replace handler writes invalid UTF-8 in strings such as vm_name as U+FFFD instead of
  // throwing. A negative indent gives a single line.
  return object.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<Metrics> decode_metrics(std::string_view line) {
  auto json = parse_record(line);
  if (!json) return std::unexpected(json.error());
  const RecordFields fields(*json, line);
  Metrics metrics;

  auto version = fields.unsigned_integer("version", u32_max);
  if (!version) return std::unexpected(version.error());
  // This cast is exact because the read above was bounded by u32_max.
  metrics.version = static_cast<std::uint32_t>(*version);
  auto vm_name = fields.string("vm_name");
  if (!vm_name) return std::unexpected(vm_name.error());
  metrics.vm_name = std::move(*vm_name);
  auto state = fields.string("state");
  if (!state) return std::unexpected(state.error());
  metrics.state = std::move(*state);
  auto sampled_at = fields.unsigned_integer("sampled_at_unix_ms", u64_max);
  if (!sampled_at) return std::unexpected(sampled_at.error());
  metrics.sampled_at_unix_ms = *sampled_at;
  // An absent member and null both mean no sample age.
  auto age = fields.nullable_unsigned("guest_sample_age_ms", u64_max);
  if (!age) return std::unexpected(age.error());
  metrics.guest_sample_age_ms = *age;
  auto cpu_limit = fields.unsigned_integer("cpu_limit", u32_max);
  if (!cpu_limit) return std::unexpected(cpu_limit.error());
  metrics.cpu_limit = static_cast<std::uint32_t>(*cpu_limit);
  auto memory = fields.unsigned_integer("memory_limit_bytes", u64_max);
  if (!memory) return std::unexpected(memory.error());
  metrics.memory_limit_bytes = *memory;
  auto disk = fields.unsigned_integer("disk_capacity_bytes", u64_max);
  if (!disk) return std::unexpected(disk.error());
  metrics.disk_capacity_bytes = *disk;
  auto allocated = fields.nullable_unsigned("host_disk_allocated_bytes", u64_max);
  if (!allocated) return std::unexpected(allocated.error());
  metrics.host_disk_allocated_bytes = *allocated;

  // A missing or null guest leaves metrics.guest empty. Any other type goes to decode_guest, where
  // RecordFields::required refuses anything that is not an object.
  if (const auto* guest = fields.find("guest"); guest && !guest->is_null()) {
    auto decoded = decode_guest(*guest, line);
    if (!decoded) return std::unexpected(decoded.error());
    metrics.guest = std::move(*decoded);
  }
  return metrics;
}

asio::awaitable<common::Result<Metrics>> query_metrics(std::filesystem::path vm_root) {
  auto result =
      co_await common::with_deadline(exchange(control_socket_path(vm_root)), metrics_deadline);
  // An empty outer result means the single deadline, which covers connect, write and read
  // together, ran out.
  if (!result) co_return common::fail("Daemon metrics request timed out");
  co_return std::move(*result);
}

}  // namespace tarnel::api
