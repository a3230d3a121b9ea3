/*
 * Filters and formats log events for one process-wide sink. install() reads TARNEL_LOG into
 * target=level directives, decides on colour from the terminal and NO_COLOR, and publishes the
 * sink once through an atomic pointer. enabled() then picks the most specific directive covering
 * an event's target. event() formats the whole line itself (UTC time, padded level, target,
 * message, fields) and hands it to an spdlog logger that only prints and flushes. Before install()
 * no event passes.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fmt/chrono.h"
#include "fmt/format.h"
#include "spdlog/sinks/stdout_sinks.h"
#include "spdlog/spdlog.h"

namespace tarnel::common::log {
namespace {

// One TARNEL_LOG directive: events whose target it covers are shown from `level` upward.
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Case-insensitive, so "INFO" and "Warn" are accepted; anything else, empty text included, is
// refused.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

// Strips spaces and tabs at both ends; text made only of them becomes empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "info", "tarneld=debug,tarneld::runner=trace"; nullopt when any directive does not parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  std::vector<Directive> directives;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto item = trim(spec.substr(0, comma));
    // The last item has no comma after it, so the rest becomes empty and the loop ends.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    // Empty items, as in "info,,warn" or a trailing comma, are skipped rather than refused.
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      directives.push_back({"", *level});
    } else {
      auto level = parse_level(trim(item.substr(equals + 1)));
      const auto target = trim(item.substr(0, equals));
      // "=debug" or "tarneld=verbose" makes the whole specification invalid.
      if (!level || target.empty()) return std::nullopt;
      directives.push_back({std::string(target), *level});
    }
  }
  // A specification made only of commas and blanks also counts as unparsable.
  if (directives.empty()) return std::nullopt;
  return directives;
}

// "tarneld" covers "tarneld" and "tarneld::runner" but not "tarnelds": a prefix counts only when
// it ends at a "::" boundary. An empty target covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

struct Sink {
  std::vector<Directive> directives;
  bool colour = true;
  std::shared_ptr<spdlog::logger> output;

  // Take "info,tarneld=debug,tarneld::runner=trace". The target "tarneld::runner::x" is covered by
  // all three directives, and the longest, trace, wins. The target "other" gets info. Of equally
  // long targets the later directive wins, because >= replaces on ties.
  Level threshold(std::string_view target) const {
    // The most specific matching directive wins; without one, only the default applies.
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
        best = &d;
      }
    }
    return best ? best->level : Level::Info;
  }
};

// The one process-wide sink, set once by install() and never replaced afterwards.
std::atomic<Sink*>& installed_sink() {
  // A function-local static, so it is initialised before its first use from any translation unit.
  static std::atomic<Sink*> sink{nullptr};
  return sink;
}

// Padded to five characters so that the targets and messages after them line up in a column.
constexpr std::array<std::string_view, 5> level_names = {"TRACE", "DEBUG", " INFO", " WARN",
                                                         "ERROR"};
constexpr std::array<std::string_view, 5> level_colours = {"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                           "\x1b[33m", "\x1b[31m"};

std::string format_line(const Sink& sink, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  // Microsecond precision: 42 µs past the second prints as .000042 through the {:06} below.
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = (now - seconds).count();
  const auto index = static_cast<std::size_t>(level);
  // Without colour every escape sequence is empty, so the line is the same text without them.
  const std::string_view dim = sink.colour ? "\x1b[2m" : "";
  const std::string_view italic = sink.colour ? "\x1b[3m" : "";
  const std::string_view reset = sink.colour ? "\x1b[0m" : "";
  const std::string_view colour = sink.colour ? level_colours[index] : "";

  // Through gmtime: fmt shows a system_clock time point in the local time zone.
  std::string line =
      fmt::format("{}{:%Y-%m-%dT%H:%M:%S}.{:06}Z{} {}{}{} {}{}:{} {}", dim,
                  fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), micros, reset, colour,
                  level_names[index], reset, dim, target, reset, message);
  // Each field follows as " name=value", with the name in italics and the '=' dimmed.
  for (const auto& field : fields) {
    fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", italic, field.name, reset, dim,
                   reset, field.value);
  }
  return line;
}

}  // namespace

bool install() {
  auto sink = std::make_unique<Sink>();
  const char* filter = std::getenv("TARNEL_LOG");
  if (filter != nullptr) {
    // An unparsable TARNEL_LOG leaves the directive list empty, so threshold() falls back to info
    // for every target.
    if (auto directives = parse_filter(filter)) sink->directives = std::move(*directives);
  }
  // Colour codes are for a person at a terminal: in a file or a pipe they are noise.
  const char* no_colour = std::getenv("NO_COLOR");
  sink->colour = ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
  sink->output =
      std::make_shared<spdlog::logger>("tarnel", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // format_line builds the whole line, so spdlog adds nothing to it.
  sink->output->set_pattern("%v");
  // Every line is flushed at once, so output is not held back in a buffer when standard output is
  // a pipe or a file.
  sink->output->flush_on(spdlog::level::trace);

  Sink* expected = nullptr;
  // Only the first install wins; a losing sink is freed by its unique_ptr when this returns.
  if (!installed_sink().compare_exchange_strong(expected, sink.get())) return false;
  // Lives until the process ends: events may be logged from any thread at any time.
  sink.release();
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Sink* sink = installed_sink().load();
  // Before install() nothing is enabled, so events are dropped without being formatted.
  return sink != nullptr && level >= sink->threshold(target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // Not null here: enabled() saw a sink, and an installed sink is never replaced.
  const Sink& sink = *installed_sink().load();
  // Written at spdlog's info level, which the logger's default level lets through; the real level
  // is already in the text.
  sink.output->info(format_line(sink, level, target, message, fields));
}

}  // namespace tarnel::common::log
