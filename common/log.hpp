#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnel::common::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the process-wide log sink: one line per event on standard output,
//   2026-12-12T21:15:47.123456Z  INFO tarneld: Tarnel daemon starting version=0.1.0
// coloured when standard output is a terminal and NO_COLOR is unset or empty, filtered by
// TARNEL_LOG ("info" when unset or unparsable; otherwise "level" or "target=level" directives
// separated by commas, where a target directive also covers its sub-targets "target::...").
// Returns false when a sink is already installed.
bool install();

// True when an event of this level and target passes the filter; events that do not pass are
// never formatted.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace tarnel::common::log
