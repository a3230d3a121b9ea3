/*
 * Parses option values for container commands. Publish and volume specs become the JSON objects
 * that are sent on, environment and restart values are only checked, and CPU counts become
 * doubles. Splitting keeps empty fields, so field counts follow the exact number of separators.
 */
#include "cli/value_checks.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/decimal.hpp"
#include "common/names.hpp"

namespace tarnel::cli {
namespace {

// std::from_chars for a double, which LLVM's libc++ as Apple's toolchains ship it lacks. strtod
// reads in the "C" locale (tarnel never sets another) and also takes forms from_chars refuses:
// leading blanks, a plus sign, hexadecimal; those are refused before it sees them.
std::from_chars_result double_from_chars(std::string_view text, double& value) {
  // Leading blanks, a plus sign and any x or X are refused up front, which limits strtod to the
  // decimal and exponent forms that from_chars would read.
  const bool foreign = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
                       text[0] == '+' || text.find_first_of("xX") != std::string_view::npos;
  if (foreign) return {text.data(), std::errc::invalid_argument};
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const double read = std::strtod(terminated.c_str(), &end);
  const char* stop = text.data() + (end - terminated.c_str());
  if (stop == text.data()) return {stop, std::errc::invalid_argument};
  // ERANGE is reported as out of range, and the caller's value is left untouched.
  if (errno == ERANGE) return {stop, std::errc::result_out_of_range};
  value = read;
  return {stop, std::errc()};
}

// Empty fields are kept: "a::b" gives three fields and "" gives one empty field.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto port = common::parse_decimal<std::uint16_t>(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

bool is_container_path(std::string_view target) {
  // Splitting on '/' makes only a whole ".." component fail, so a name such as "..data" passes.
  if (!target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
  for (const auto component : split_all(target, '/')) {
    if (component == "..") return false;
  }
  return true;
}

}  // namespace

common::Result<nlohmann::json> parse_publish(std::string_view text) {
  const auto slash = text.find('/');
  // Everything after the first slash must be exactly "tcp". With no slash, substr(0, npos) below
  // takes the whole text.
  if (slash != std::string_view::npos && text.substr(slash + 1) != "tcp") {
    return common::fail("only TCP port publishing is supported");
  }
  auto fields = split_all(text.substr(0, slash), ':');
  if (fields.size() == 3) {
    if (fields[0] != "127.0.0.1") return common::fail("published ports must bind to 127.0.0.1");
    fields.erase(fields.begin());
  } else if (fields.size() != 2) {
    return common::fail("publish must be [127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]");
  }
  const auto host_port = parse_port(fields[0]);
  const auto container_port = parse_port(fields[1]);
  if (!host_port || !container_port) {
    return common::fail("ports must be integers between 1 and 65535");
  }
  return nlohmann::json{
      {"container_port", *container_port}, {"host_port", *host_port}, {"protocol", "tcp"}};
}

common::Result<nlohmann::json> parse_volume(std::string_view text) {
  const auto fields = split_all(text, ':');
  bool read_only = false;
  // Only ro or rw is taken as a third field. Any other three-field text falls to the count check
  // and fails.
  if (fields.size() == 3 && (fields[2] == "ro" || fields[2] == "rw")) {
    read_only = fields[2] == "ro";
  } else if (fields.size() != 2) {
    return common::fail("volume must be NAME:/CONTAINER/PATH[:ro|rw]");
  }
  const auto source = fields[0];
  // A source starting with '/' skips the volume-name check and is passed on with create_host_path
  // set.
  const bool host_path = source.starts_with('/');
  if (!host_path && !common::is_volume_name(source)) {
    return common::fail("volume source must be a named volume, not a host path");
  }
  if (!is_container_path(fields[1])) {
    return common::fail("volume target must be an absolute container path without '..'");
  }
  nlohmann::json mount{{"read_only", read_only}, {"source", source}, {"target", fields[1]}};
  if (host_path) mount["create_host_path"] = true;
  return mount;
}

common::Result<void> check_env(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return common::fail("environment must be KEY=VALUE");
  // Only the key before the first '=' must be nonempty. The value may be empty or hold more '='
  // signs, and a NUL anywhere is refused.
  if (equals == 0 || text.find('\0') != std::string_view::npos) {
    return common::fail("environment key must be nonempty and contain no NUL bytes");
  }
  return {};
}

common::Result<void> check_restart(std::string_view text) {
  if (text == "no" || text == "always" || text == "unless-stopped" || text == "on-failure") {
    return {};
  }
  constexpr std::string_view with_retries = "on-failure:";
  if (text.starts_with(with_retries) &&
      common::parse_decimal<std::uint32_t>(text.substr(with_retries.size()))) {
    return {};
  }
  return common::fail("restart must be no, always, unless-stopped, or on-failure[:MAX_RETRIES]");
}

common::Result<double> parse_cpus(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign; accept one plus as other number
  // parsers do.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double cpus = 0;
  const auto [end, ec] = double_from_chars(text, cpus);
  // The whole text must be consumed, so "2.5c" stops at c and is refused. An out-of-range result
  // passes here so that the next check gives the finite message.
  const bool parsed_whole = !text.empty() && end == text.data() + text.size();
  if (!parsed_whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return common::fail("CPUs must be a positive number");
  }
  // !(cpus > 0) also refuses NaN, because every comparison with NaN is false. "inf" parses fully
  // but fails isfinite.
  if (ec == std::errc::result_out_of_range || !std::isfinite(cpus) || !(cpus > 0)) {
    return common::fail("CPUs must be a finite positive number");
  }
  return cpus;
}

}  // namespace tarnel::cli
