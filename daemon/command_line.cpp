/*
 * Parses the daemon's arguments with CLI11 into a single command. With no subcommand the daemon
 * serves; the vm subcommand needs exactly one of create, run, metrics or configure. Each option
 * writes into a local argument struct, and after parsing, the subcommand that was parsed decides
 * which struct becomes the returned command. Parse errors and help or version requests become a
 * ParseExit status instead. Numeric options pass through a validator that accepts only plain
 * unsigned decimals.
 */
#include "daemon/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>

#include "common/decimal.hpp"
#include "daemon/runner/platform_words.hpp"

namespace tarnel::daemon {
namespace {

// --vm-root is global: every (sub)command accepts it, all writing the same value.
void add_vm_root(CLI::App& command, std::optional<std::filesystem::path>& vm_root) {
  // Every level binds the same optional, so a --vm-root given at any depth lands in the one value
  // that the caller reads.
  command.add_option("--vm-root", vm_root, "Directory containing persistent VM state")
      ->type_name("VM_ROOT");
}

// Numbers are unsigned decimals. Left to itself the parser would also read "010" as octal,
// "0x10" as hex and "-1" as the largest 64-bit value; this hands it the plain decimal form
// and refuses everything else. Whether the value fits its type is still the parser's check.
CLI::Validator unsigned_decimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = common::parse_decimal<std::uint64_t>(text);
        // A non-empty returned string is the error message, and an empty one means the text is
        // accepted.
        if (!value) return "'" + text + "' is not an unsigned decimal integer";
        // The text is replaced by the value's own decimal spelling. The later conversion to the
        // option's type then reads exactly the number that was checked, and it rejects a value too
        // large for that type.
        text = std::to_string(*value);
        return {};
      },
      "");
}

}  // namespace

std::variant<ParsedCommandLine, ParseExit> parse_command_line(int argc, char** argv) {
  CLI::App app("Tarnel system daemon (foreground)", "tarneld");
  app.set_version_flag("-V,--version", "tarneld " + std::string(version));
  std::optional<std::filesystem::path> vm_root;
  add_vm_root(app, vm_root);

  ServeArgs serve;
  std::optional<std::filesystem::path> image;
  app.add_option("--image", image,
                 "Override the bundled Alpine image for initial VM creation with a raw disk")
      ->type_name("IMAGE");
  // capture_default_str makes help show the value already held in serve, which stays in place when
  // the flag is absent.
  app.add_option("--cpus", serve.cpus, "CPU count for initial VM creation")
      ->type_name("CPUS")
      ->transform(unsigned_decimal())
      ->capture_default_str();
  app.add_option("--memory-mib", serve.memory_mib, "Memory for initial VM creation")
      ->type_name("MEMORY_MIB")
      ->transform(unsigned_decimal())
      ->capture_default_str();
  app.add_option("--disk-gib", serve.disk_gib,
                 "Sparse disk capacity for initial VM creation (not preallocated)")
      ->type_name("DISK_GIB")
      ->transform(unsigned_decimal())
      ->capture_default_str();

  auto* vm = app.add_subcommand("vm", std::string(runner::vm_command_about()));
  // Requiring one subcommand makes a bare `tarneld vm` a parse error, and the handler below turns
  // that error into vm's help text.
  vm->require_subcommand(1);
  add_vm_root(*vm, vm_root);

  VmCreateArgs create;
  auto* vm_create = vm->add_subcommand(
      "create", "Import a raw Alpine ARM64 UEFI cloud-init disk into a new persistent VM");
  vm_create->add_option("NAME", create.name)->required();
  vm_create->add_option("--image", create.image)->required()->type_name("IMAGE");
  vm_create
      ->add_option("--ssh-key", create.ssh_key,
                   "OpenSSH Ed25519 public key; the private key stays on the host")
      ->required()
      ->type_name("SSH_KEY");
  vm_create->add_option("--cpus", create.cpus)
      ->type_name("CPUS")
      ->transform(unsigned_decimal())
      ->capture_default_str();
  vm_create->add_option("--memory-mib", create.memory_mib)
      ->type_name("MEMORY_MIB")
      ->transform(unsigned_decimal())
      ->capture_default_str();
  vm_create->add_option("--disk-gib", create.disk_gib)
      ->type_name("DISK_GIB")
      ->transform(unsigned_decimal())
      ->capture_default_str();
  add_vm_root(*vm_create, vm_root);

  std::string run_name;
  auto* vm_run = vm->add_subcommand(
      "run", "Run in foreground. Ctrl+C requests guest shutdown, then forces it after 30s");
  vm_run->add_option("NAME", run_name)->required();
  add_vm_root(*vm_run, vm_root);

  auto* vm_metrics = vm->add_subcommand(
      "metrics", "Query live VM metrics from the running daemon over its Unix socket");
  add_vm_root(*vm_metrics, vm_root);

  VmConfigureArgs configure;
  auto* vm_configure =
      vm->add_subcommand("configure", "Change CPU/RAM caps for the next boot. Stop the VM first");
  vm_configure->add_option("NAME", configure.name)->required();
  vm_configure->add_option("--cpus", configure.cpus)
      ->type_name("CPUS")
      ->transform(unsigned_decimal());
  vm_configure->add_option("--memory-mib", configure.memory_mib)
      ->type_name("MEMORY_MIB")
      ->transform(unsigned_decimal());
  add_vm_root(*vm_configure, vm_root);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // `tarneld vm` without a word: show what vm offers instead of a bare complaint.
    if (vm->parsed() && vm->get_subcommands().empty() && error.get_exit_code() != 0) {
      std::cerr << vm->help();
      return ParseExit{2};
    }
    // app.exit writes help or version text to standard output with status 0, or the error to
    // standard error. Any nonzero status is reported as 2.
    const int status = app.exit(error, std::cout, std::cerr);
    return ParseExit{status == 0 ? 0 : 2};
  }

  const auto parsed = [&vm_root](Command command) {
    return ParsedCommandLine{vm_root, std::move(command)};
  };
  // vm requires exactly one subcommand, so at most one of these is parsed. When none is parsed,
  // the top-level serve command applies.
  if (vm_create->parsed()) return parsed(VmCreateCommand{create});
  if (vm_run->parsed()) return parsed(VmRunCommand{run_name});
  if (vm_metrics->parsed()) return parsed(VmMetricsCommand{});
  if (vm_configure->parsed()) return parsed(VmConfigureCommand{configure});
  // The image path is held apart from serve while parsing and is copied in only when serving is
  // the chosen command.
  serve.image = image;
  return parsed(ServeCommand{serve});
}

}  // namespace tarnel::daemon
