#pragma once

#include <CLI/CLI.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "common/error.hpp"
#include "nlohmann/json.hpp"

// Small helpers for declaring the command tree, so that each command reads as a list of its
// arguments.
namespace tarnel::cli {

// A level that only groups sub-commands and requires one of them.
CLI::App& add_group(CLI::App& parent, const std::string& name, const std::string& about);

// A leaf command; aliases are listed in help next to the name.
CLI::App& add_command(CLI::App& parent, const std::string& name, const std::string& about = "",
                      std::initializer_list<const char*> aliases = {});

// A value check that shows the message of the error `check` returns.
CLI::Validator value_check(std::function<common::Result<void>(std::string_view)> check);

// Discards the value of a successful parse, keeping only whether it succeeded.
template <class T>
common::Result<void> checked(const common::Result<T>& parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

// An option that may be repeated, one value per occurrence, in command-line order.
CLI::Option* add_repeatable(CLI::App& app, const std::string& names,
                            std::vector<std::string>& values, const std::string& value_name,
                            const std::string& help = "");

// Accepts an unsigned decimal number from `min` to `max`. Such options are kept as text (so
// that signs, hex and white space are refused rather than converted) and read with
// unsigned_value() once parsing is done.
CLI::Validator unsigned_check(std::uint64_t min, std::uint64_t max);
std::uint64_t unsigned_value(const std::string& checked_text);

// A command that becomes one daemon request. Each argument declared through it writes one
// member of the params object when the command runs.
class RequestCommand {
 public:
  RequestCommand(CLI::App& app, Registry& registry, std::string method);

  // A required positional text argument.
  RequestCommand& text_argument(const std::string& name, const std::string& member,
                                const std::string& help = "");
  // A required positional list of one or more texts.
  RequestCommand& text_list_argument(const std::string& name, const std::string& member,
                                     const std::string& help = "");
  RequestCommand& flag(const std::string& names, const std::string& member,
                       const std::string& help = "");
  RequestCommand& text_option(const std::string& names, const std::string& value_name,
                              const std::string& member, std::string default_value);
  RequestCommand& u32_option(const std::string& names, const std::string& value_name,
                             const std::string& member, std::uint32_t default_value);
  // A member computed from state the caller declared itself.
  RequestCommand& member(std::function<void(nlohmann::json& params)> write);

  CLI::App& app() { return app_; }

 private:
  using Writers = std::vector<std::function<void(nlohmann::json&)>>;

  CLI::App& app_;
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
};

}  // namespace tarnel::cli
