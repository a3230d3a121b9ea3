/*
 * Implements the declaration helpers: thin wrappers over CLI11 subcommands and validators, plus
 * RequestCommand, which turns a subcommand into one daemon request. RequestCommand registers its
 * action in the constructor. Each later argument method adds a writer to a shared list, and when
 * the command runs the action applies every writer in order to build the params.
 */
#include "cli/declare.hpp"

#include "cli/request_runner.hpp"
#include "common/decimal.hpp"

namespace tarnel::cli {

CLI::App& add_group(CLI::App& parent, const std::string& name, const std::string& about) {
  auto& group = *parent.add_subcommand(name, about);
  // Exactly one sub-command must follow a group name, so a bare group is a parse error.
  group.require_subcommand(1);
  return group;
}

CLI::App& add_command(CLI::App& parent, const std::string& name, const std::string& about,
                      std::initializer_list<const char*> aliases) {
  auto& command = *parent.add_subcommand(name, about);
  for (const char* alias : aliases) command.alias(alias);
  return command;
}

CLI::Validator value_check(std::function<common::Result<void>(std::string_view)> check) {
  // CLI11 treats an empty returned string as success, so a passing check maps to an empty message
  // and a failing one to its error text.
  return CLI::Validator(
      [check = std::move(check)](std::string& value) -> std::string {
        const auto checked = check(value);
        return checked ? std::string() : checked.error().message();
      },
      "");
}

CLI::Option* add_repeatable(CLI::App& app, const std::string& names,
                            std::vector<std::string>& values, const std::string& value_name,
                            const std::string& help) {
  // allow_extra_args(false) makes each occurrence take exactly one value, so in `-e A B` the B is
  // not added to the list.
  return app.add_option(names, values, help)->type_name(value_name)->allow_extra_args(false);
}

CLI::Validator unsigned_check(std::uint64_t min, std::uint64_t max) {
  return value_check([min, max](std::string_view value) -> common::Result<void> {
    const auto number = common::parse_decimal<std::uint64_t>(value);
    // Anything parse_decimal refuses, or any number outside [min, max], fails; with 0..4294967295,
    // the text 4294967296 is refused.
    if (!number || *number < min || *number > max) {
      return common::fail("invalid value '" + std::string(value) +
                          "': expected a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max));
    }
    return {};
  });
}

std::uint64_t unsigned_value(const std::string& checked_text) {
  return common::parse_decimal<std::uint64_t>(checked_text).value();
}

RequestCommand::RequestCommand(CLI::App& app, Registry& registry, std::string method) : app_(app) {
  // The lambda captures the writers pointer rather than this, so it sees members added after
  // construction and the RequestCommand may be a temporary.
  registry.actions[&app] = [writers = writers_, method = std::move(method)](Invocation invocation) {
    RuntimeRequest request{.method = method};
    // Writers run in declaration order, so a later writer for the same member overwrites an
    // earlier one.
    for (const auto& write : *writers) write(request.params);
    return run_request_command(invocation, std::move(request));
  };
}

RequestCommand& RequestCommand::text_argument(const std::string& name, const std::string& member,
                                              const std::string& help) {
  auto value = std::make_shared<std::string>();
  app_.add_option(name, *value, help)->required()->type_name("");
  return this->member([value, member](nlohmann::json& params) { params[member] = *value; });
}

RequestCommand& RequestCommand::text_list_argument(const std::string& name,
                                                   const std::string& member,
                                                   const std::string& help) {
  auto values = std::make_shared<std::vector<std::string>>();
  app_.add_option(name, *values, help)->required()->type_name("");
  return this->member([values, member](nlohmann::json& params) { params[member] = *values; });
}

RequestCommand& RequestCommand::flag(const std::string& names, const std::string& member,
                                     const std::string& help) {
  auto value = std::make_shared<bool>(false);
  app_.add_flag(names, *value, help);
  return this->member([value, member](nlohmann::json& params) { params[member] = *value; });
}

RequestCommand& RequestCommand::text_option(const std::string& names, const std::string& value_name,
                                            const std::string& member, std::string default_value) {
  // The default is stored before the option is declared, so capture_default_str shows it in help
  // and it is sent when the option is absent.
  auto value = std::make_shared<std::string>(std::move(default_value));
  app_.add_option(names, *value)->type_name(value_name)->capture_default_str();
  return this->member([value, member](nlohmann::json& params) { params[member] = *value; });
}

RequestCommand& RequestCommand::u32_option(const std::string& names, const std::string& value_name,
                                           const std::string& member, std::uint32_t default_value) {
  // The default is kept as text like user input, so every value goes through the same check and
  // conversion.
  auto text = std::make_shared<std::string>(std::to_string(default_value));
  app_.add_option(names, *text)
      ->type_name(value_name)
      ->capture_default_str()
      ->check(unsigned_check(0, UINT32_MAX));
  return this->member(
      [text, member](nlohmann::json& params) { params[member] = unsigned_value(*text); });
}

RequestCommand& RequestCommand::member(std::function<void(nlohmann::json& params)> write) {
  writers_->push_back(std::move(write));
  return *this;
}

}  // namespace tarnel::cli
