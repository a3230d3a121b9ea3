// tarneld as a user runs it: arguments in, standard output, standard error and status out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>

#include "api/metrics.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel {
namespace {

using ::testing::HasSubstr;

// Runs tarneld with exactly the given environment additions and removals.
common::CompletedProcess tarneld(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // Starting with /usr/bin/env lets `env` hold both NAME=value assignments and "-u NAME" removals,
  // placed before the program path; every other variable is inherited from the test process.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(TARNELD_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  auto completed = test::run_command(argv);
  // If the process cannot be launched, the failure is recorded and an empty CompletedProcess is
  // returned, so the checks that follow fail instead of the test crashing.
  EXPECT_TRUE(completed) << completed.error().message();
  return completed.value_or(common::CompletedProcess{});
}

// tarneld without arguments on a terminal of its own, its output (both streams) as the terminal
// shows it.
common::CompletedProcess on_terminal(std::vector<std::string> env) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  // script(1) -q -e -c runs tarneld under a pseudo-terminal of its own, passes on its exit status
  // and discards the typescript into /dev/null; stdout then holds both streams as the terminal
  // showed them.
  argv.insert(argv.end(), {"script", "-qec", TARNELD_PATH, "/dev/null"});
  auto completed = test::run_command(argv);
  EXPECT_TRUE(completed) << completed.error().message();
  return completed.value_or(common::CompletedProcess{});
}

TEST(TarneldCommandLine, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_stdout;  // "" when stdout must be empty
    const char* in_stderr;
  };
  // Usage errors must exit with 2 and leave stdout empty; help and version must exit with 0 and
  // leave stderr empty.
  const std::vector<Case> cases = {
      {{"vm"}, 2, "", "Create or run an Alpine VM (a sandbox on this Linux host's kernel)"},
      {{"--cpus", "4294967296"}, 2, "", "--cpus"},
      {{"--cpus", "-1"}, 2, "", ""},
      {{"vm", "create", "x", "--image", "disk.raw"}, 2, "", "--ssh-key"},
      {{"vm", "run"}, 2, "", "NAME"},
      {{"vm", "metrics", "--cpus", "3"}, 2, "", ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"-V"}, 0, "tarneld 0.1.0\n", ""},
      {{"vm", "configure", "--version"}, 2, "", ""},
      {{"--help"}, 0, "Tarnel system daemon (foreground)", ""},
      {{"vm", "create", "--help"},
       0,
       "OpenSSH Ed25519 public key; the private key stays on the host",
       ""},
  };
  for (const auto& c : cases) {
    const auto run = tarneld(c.args);
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.stderr_text;
    // An empty in_stdout means stdout must be exactly empty rather than merely containing
    // something.
    if (*c.in_stdout == '\0') {
      EXPECT_EQ(run.stdout_text, "") << label;
    } else {
      EXPECT_THAT(run.stdout_text, HasSubstr(c.in_stdout)) << label;
    }
    // HasSubstr("") always matches, so cases with an empty in_stderr check only the status and
    // stdout here.
    EXPECT_THAT(run.stderr_text, HasSubstr(c.in_stderr)) << label;
    if (c.status == 0) {
      EXPECT_EQ(run.stderr_text, "") << label;
    }
  }
}

// Numbers are plain unsigned decimals: other spellings are usage errors (2); a decimal that
// fits reaches the command, which here fails for want of the VM (1).
TEST(TarneldCommandLine, NumbersAreUnsignedDecimals) {
  // "none" is never created under root, so every VM lookup fails and a correctly parsed command
  // ends with status 1.
  test::TempDir root;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"configure", "x", "--cpus", "08"}, 1},
      {{"configure", "x", "--cpus", "+4"}, 1},
      {{"configure", "x", "--memory-mib", "18446744073709551615"}, 1},
      {{"configure", "x", "--cpus", "0x10"}, 2},
      {{"configure", "x", "--cpus", " 4"}, 2},
      {{"configure", "x", "--cpus", "4294967296"}, 2},
      {{"configure", "x", "--memory-mib", "-1"}, 2},
      {{"configure", "x", "--memory-mib", "18446744073709551616"}, 2},
      {{"create", "x", "--image", "disk.raw", "--ssh-key", "key.pub", "--disk-gib", "-1"}, 2},
  };
  // Worked bounds: "08" and "+4" are accepted as 8 and 4; 4294967296 (2^32) is too large for
  // --cpus; 18446744073709551615 (2^64−1) still fits --memory-mib, while 2^64 does not.
  for (const auto& [args, status] : cases) {
    std::vector<std::string> argv = {"vm"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--vm-root", (root / "none").string()});
    // NO_COLOR=1 keeps stderr free of escape codes, so a command failure starts literally with
    // "Error: ".
    const auto run = tarneld(argv, {"NO_COLOR=1"});
    EXPECT_EQ(run.status, status) << ::testing::PrintToString(args) << "\n" << run.stderr_text;
    // Only command failures (status 1) carry the "Error: " prefix; usage errors (status 2) must
    // not.
    EXPECT_EQ(run.stderr_text.starts_with("Error: "), status == 1) << run.stderr_text;
  }
}

TEST(TarneldCommandLine, MetricsWithoutADaemon) {
  test::TempDir none;
  const auto run = tarneld({"vm", "metrics", "--vm-root", (none / "none").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.stdout_text, "");
  // With no socket under a missing root, the message is exact and printed in its quoted form.
  EXPECT_EQ(run.stderr_text, "Error: \"Daemon unavailable. Start tarneld to see VM metrics.\"\n");
}

// A failed command ends with status 1 and its diagnostic form, whatever bytes its message
// carries and whatever the daemon answered.
TEST(TarneldCommandLine, CommandErrorsArePrintedInTheirDiagnosticForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config;  // written as the VM "alpine"'s config.json when not empty
    std::string reply;   // the daemon's answer on its socket when not empty
    std::string error;
  };
  const Case cases[] = {
      // The parser's message quotes the byte it stopped at, which is not UTF-8.
      {{"vm", "configure", "alpine", "--cpus", "2"},
       "\xFF",
       "",
       "Error: \"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '\xEF\xBF\xBD'\"\n"},
      {{"vm", "metrics"},
       "",
       "{\"version\":1e400}\n",
       "Error: \"number out of range at line 1, column 16\"\n"},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    if (!c.config.empty()) {
      // The directory is created first because the ofstream does not create missing parent
      // directories.
      std::filesystem::create_directory(root / "alpine");
      // Binary mode writes the byte exactly as given, so the parser sees the raw invalid byte.
      std::ofstream(root / "alpine" / "config.json", std::ios::binary) << c.config;
    }
    // The scripted daemon exists only for cases that have a reply and lives until the end of the
    // iteration, after tarneld has run.
    std::optional<test::ScriptedServer> daemon;
    // The socket goes under the same root that is passed to tarneld as --vm-root.
    if (!c.reply.empty()) daemon.emplace(root / "tarneld.sock", c.reply);
    auto argv = c.args;
    argv.insert(argv.end(), {"--vm-root", root.path().string()});
    const auto run = tarneld(argv, {"NO_COLOR=1"});
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(run.stderr_text, c.error) << label;
  }
}

TEST(TarneldCommandLine, MetricsPrintsTheDaemonsRecordIndented) {
  test::TempDir root;
  // Distinct values 1 through 9 make each field's position visible in the output; fields left
  // unset, along with the absent guest cpu_usage_percent, must print as null.
  api::Metrics metrics;
  metrics.vm_name = "alpine";
  metrics.state = "running";
  metrics.sampled_at_unix_ms = 1;
  metrics.cpu_limit = 2;
  metrics.memory_limit_bytes = 3;
  metrics.disk_capacity_bytes = 4;
  metrics.guest = api::GuestMetrics{std::nullopt, 5, 6, 7, 8, 9};
  // The server answers with the encoded record followed by a newline.
  test::ScriptedServer daemon(root / "tarneld.sock", api::encode(metrics) + "\n");

  // --vm-root is global: it is accepted before the subcommand too.
  const auto run = tarneld({"--vm-root", root.path().string(), "vm", "metrics"});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  // Expected output uses two-space indentation, the encoder's key order and a trailing newline.
  EXPECT_EQ(run.stdout_text, R"({
  "version": 1,
  "vm_name": "alpine",
  "state": "running",
  "sampled_at_unix_ms": 1,
  "guest_sample_age_ms": null,
  "cpu_limit": 2,
  "memory_limit_bytes": 3,
  "disk_capacity_bytes": 4,
  "host_disk_allocated_bytes": null,
  "guest": {
    "cpu_usage_percent": null,
    "memory_used_bytes": 5,
    "memory_total_bytes": 6,
    "disk_used_bytes": 7,
    "disk_total_bytes": 8,
    "uptime_seconds": 9
  }
}
)");
}

TEST(TarneldCommandLine, DaemonLogsItsStartAndReportsAnUnresolvableRoot) {
  // The "-u" pairs remove the variables, so tarneld can resolve no VM root and uses its default
  // log filter.
  const std::vector<std::string> no_root = {"-u", "HOME",      "-u", "TARNEL_VM_ROOT",
                                            "-u", "TARNEL_LOG"};
  auto env = no_root;
  env.push_back("NO_COLOR=1");
  // With no arguments tarneld logs its start line on stdout and then fails resolving the root with
  // status 1.
  const auto plain = tarneld({}, env);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.stderr_text, "Error: \"HOME is unset; set TARNEL_VM_ROOT\"\n");
  // The timestamp has microseconds and a Z suffix, followed by the level and the target.
  EXPECT_TRUE(std::regex_match(
      plain.stdout_text,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +INFO tarneld: Tarnel daemon starting version=0\.1\.0\n)")))
      << plain.stdout_text;

  // The time is UTC whatever the local zone (TST-14 is fourteen hours ahead of UTC).
  env.push_back("TZ=TST-14");
  const auto before = std::chrono::system_clock::now();
  const auto zoned = tarneld({}, env);
  std::tm logged{};
  // get_time parses only the leading date and time; timegm reads them as UTC.
  std::istringstream(zoned.stdout_text) >> std::get_time(&logged, "%Y-%m-%dT%H:%M:%S");
  const auto logged_at = std::chrono::system_clock::from_time_t(::timegm(&logged));
  // A local-time stamp under TST-14 would be about 14 hours off, far beyond the 10-minute
  // tolerance.
  EXPECT_LT(std::chrono::abs(logged_at - before), std::chrono::minutes(10)) << zoned.stdout_text;

  // Colour only for a person at a terminal (script(1) gives tarneld one), and never with NO_COLOR.
  struct ColourCase {
    bool terminal;
    const char* no_colour;  // NO_COLOR's value, or null to leave it unset
    bool coloured;
  };
  // An empty NO_COLOR still allows colour; only a non-empty value turns it off.
  for (const auto& c : {ColourCase{false, nullptr, false}, ColourCase{true, nullptr, true},
                        ColourCase{true, "", true}, ColourCase{true, "1", false}}) {
    env = no_root;
    if (c.no_colour == nullptr) {
      // Removing NO_COLOR outright keeps an inherited value from leaking into the "unset" case.
      env.insert(env.end(), {"-u", "NO_COLOR"});
    } else {
      env.push_back(std::string("NO_COLOR=") + c.no_colour);
    }
    const auto run = c.terminal ? on_terminal(env) : tarneld({}, env);
    const auto label = ::testing::PrintToString(std::make_pair(c.terminal, c.no_colour));
    EXPECT_THAT(run.stdout_text, HasSubstr("Tarnel daemon starting")) << label;
    // "\x1b[" begins an ANSI escape sequence, so its presence marks coloured output.
    EXPECT_EQ(run.stdout_text.find("\x1b[") != std::string::npos, c.coloured)
        << label << run.stdout_text;
  }

  struct FilterCase {
    const char* filter;
    bool shown;
  };
  // Per the expectations: "warn" and "tarneld=error" hide the INFO start line. A directive for
  // tarneld::runner alone, an unparseable filter, and a global "error" overridden by
  // "tarneld=info" each still show it.
  for (const auto& c :
       {FilterCase{"warn", false}, FilterCase{"tarneld=error", false},
        FilterCase{"tarneld::runner=trace", true}, FilterCase{"no such level", true},
        FilterCase{"error,tarneld=info", true}}) {
    env = no_root;
    env.push_back("NO_COLOR=1");
    env.push_back(std::string("TARNEL_LOG=") + c.filter);
    const auto run = tarneld({}, env);
    EXPECT_EQ(run.stdout_text.find("Tarnel daemon starting") != std::string::npos, c.shown)
        << c.filter;
  }
}

}  // namespace
}  // namespace tarnel
