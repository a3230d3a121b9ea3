/*
 * CommandLine declares the whole command tree once in its constructor and records each leaf's
 * action in registry_, so that parse can map the selected CLI::App back to its action. parse turns
 * argv into a ParsedCommand, or into an exit status once it has printed help, a version or a usage
 * error. Before handing the words to the parser, it checks that they are UTF-8 and runs
 * scan_arguments, which finds the deepest command and guards trailing COMMAND lists with "--". The
 * help subcommand has no registered action; parse serves it by walking help_path_.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <numeric>

#include "cli/argument_scan.hpp"
#include "cli/builder_commands.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/declare.hpp"
#include "common/utf8.hpp"

namespace tarnel::cli {
namespace {

// Exit status for usage errors, kept apart from the status 1 that app.cpp returns when a command
// fails.
constexpr int usage_status = 2;

// "tarnel container run": the names from the root down to `app`.
std::string command_path(const CLI::App& app) {
  const auto* parent = app.get_parent();
  // Recurses up to the root: for "run" under "container" under "tarnel" this yields "tarnel
  // container run".
  return parent == nullptr ? app.get_name() : command_path(*parent) + " " + app.get_name();
}

std::string help_text(const CLI::App& app) {
  const auto* parent = app.get_parent();
  // The parent's path is the prefix, so the usage line shows the full command, e.g. "tarnel
  // container" before "run".
  return app.help(parent == nullptr ? "" : command_path(*parent));
}

// The command the parser descended into last.
const CLI::App& selected_command(const CLI::App& root) {
  const auto* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return *app;
}

int usage_error(const CLI::App& app, const std::string& message) {
  (void)write_stderr(message + "\n" + CLI::Formatter().make_usage(&app, command_path(app)) +
                     "Run with --help for more information.\n");
  return usage_status;
}

std::string missing_subcommand_message(const CLI::App& app) {
  std::vector<std::string> names;
  // The filter form lists every declared subcommand, not only the parsed ones.
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return "'" + command_path(app) + "' requires a subcommand; available: " +
         std::accumulate(std::next(names.begin()), names.end(), names.front(),
                         [](std::string list, const std::string& name) {
                           return std::move(list) + ", " + name;
                         });
}

}  // namespace

CommandLine::CommandLine()
    : root_("Manage native Tarnel containers inside the Tarnel VM", "tarnel") {
  // Set before any sub-command exists: sub-commands copy it, which lets the global options
  // follow any sub-command.
  root_.fallthrough();
  // The root needs exactly one subcommand, so a bare "tarnel" is a usage error.
  root_.require_subcommand(1);
  root_.set_version_flag("-V,--version", std::string("tarnel ") + TARNEL_VERSION);
  root_
      .add_option("--vm-root", vm_root_,
                  "VM state directory (defaults to TARNEL_VM_ROOT, then the Tarnel data directory)")
      ->type_name("VM_ROOT");
  root_.add_flag("--json", json_,
                 "Print JSON results; streaming commands print newline-delimited JSON events");

  auto& docker_env = add_command(
      root_, "docker-env", "Print a POSIX shell export for Docker CLI and Compose to use Tarnel");
  registry_.actions[&docker_env] = docker_env_action();
  add_share_commands(root_, registry_);
  auto& builder_setup = add_command(
      root_, "builder-setup",
      "Configure Tarnel\u2019s isolated Buildx remote builder (requires Docker + Buildx)");
  registry_.actions[&builder_setup] = builder_setup_action();
  add_container_commands(root_, registry_);
  add_image_commands(root_, registry_);
  add_volume_commands(root_, registry_);
  add_system_commands(root_, registry_);

  // Kept so that parse can recognise it. It gets no entry in registry_.actions, where at() would
  // throw for it.
  help_ = &add_command(root_, "help", "Print this message or the help of the given subcommand(s)");
  help_->add_option("COMMAND", help_path_)->type_name("");
}

std::variant<ParsedCommand, int> CommandLine::parse(int argc, char** argv) {
  // Drops the program name; min keeps this valid when argc is 0.
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  // Everything the client sends travels as JSON text, which must be UTF-8.
  if (!std::ranges::all_of(words, common::is_valid_utf8)) {
    return usage_error(root_, "Invalid UTF-8 was detected in one or more arguments");
  }

  auto scan = scan_arguments(root_, registry_, std::move(words));
  // A command that needs a subcommand and has no words after it, such as "tarnel container",
  // prints its own help to stderr and returns 2.
  if (scan.deepest->get_require_subcommand_min() > 0 && !scan.deepest_has_arguments) {
    (void)write_stderr(help_text(*scan.deepest));
    return usage_status;
  }

  std::ranges::reverse(scan.words);  // the parser takes the words last first
  try {
    root_.parse(scan.words);
  } catch (const CLI::CallForHelp&) {
    (void)write_stdout(help_text(selected_command(root_)));
    return 0;
  } catch (const CLI::CallForVersion& version) {
    (void)write_stdout(std::string(version.what()) + "\n");
    return 0;
  } catch (const CLI::ParseError& error) {
    const auto& app = selected_command(root_);
    // A RequiredError on a command that needs a subcommand gets the list of available subcommands
    // instead of the parser's message.
    const bool missing_subcommand = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
                                    app.get_require_subcommand_min() > 0;
    return usage_error(app, missing_subcommand ? missing_subcommand_message(app) : error.what());
  }

  const auto& command = selected_command(root_);
  // Checked before registry_.actions.at, which has no entry for help_.
  if (&command == help_) return print_help_command();
  return ParsedCommand{
      .action = registry_.actions.at(&command), .vm_root = vm_root_, .json = json_};
}

int CommandLine::print_help_command() const {
  const CLI::App* app = &root_;
  // "tarnel help container run" descends root, then container, then run.
  for (const auto& name : help_path_) {
    const auto found =
        app->get_subcommands([&](const CLI::App* sub) { return sub->check_name(name); });
    // An unknown name is a usage error reported against the help command itself, with status 2.
    if (found.empty()) return usage_error(*help_, "Unknown subcommand: " + name);
    app = found.front();
  }
  (void)write_stdout(help_text(*app));
  return 0;
}

}  // namespace tarnel::cli
