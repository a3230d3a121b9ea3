#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/file_text.hpp"
#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;

// A trailing separator adds no empty last part, so NUL-terminated records split cleanly.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Polls every 10 milliseconds and gives up after 30 seconds, returning false in that case.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::string install_message =
    "Install Docker CLI with the Buildx plugin (0.14 or newer), ensure docker is on PATH, or set "
    "TARNEL_DOCKER to its absolute path";

// tarnel with a Docker CLI stand-in (TARNEL_DOCKER) that records every call and plays the
// answers a test writes for it. The client's environment is fixed, so that the stand-in's can
// be asserted whole.
class BuilderCommandTest : public ::testing::Test {
 protected:
  struct Call {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string stdin_path;
    std::string stdout_path;
    std::string pid;
    std::string pgid;
  };

  // Shell code run by the stand-in at its `call`th start (from 1).
  void answer(int call, const std::string& shell) {
    std::ofstream(stand_in_ / ("answer-" + std::to_string(call))) << shell << "\n";
  }
  // An inspect answer showing this VM's builder, or one at `endpoint`.
  std::string builder_answer(const std::string& endpoint = "") const {
    // The printed text lists this builder with the remote driver, default-load true and, unless
    // another endpoint is given, this VM root's buildkit.sock.
    return "printf 'Name: tarnel\\nDriver: remote\\n\\nNodes:\\nName: tarnel0\\nEndpoint: " +
           (endpoint.empty() ? "unix://" + (root_ / "buildkit.sock").string() : endpoint) +
           "\\nDriver Options: default-load=\"true\"\\n'";
  }

  std::vector<Call> calls() const {
    std::vector<Call> calls;
    // Calls are numbered from 1 and read until the first missing argv file, so the result holds
    // one entry per recorded start.
    for (int n = 1; fs::exists(stand_in_ / ("argv-" + std::to_string(n))); ++n) {
      const auto file = [&](const std::string& name) {
        return file_text(stand_in_ / (name + "-" + std::to_string(n)));
      };
      const auto line = [&](const std::string& name) {
        auto text = file(name);
        // Only the first line of these files is kept.
        return text.substr(0, text.find('\n'));
      };
      Call call{.argv = split(file("argv"), '\0'),
                .env = {},
                .stdin_path = line("stdin"),
                .stdout_path = line("stdout"),
                .pid = line("pid"),
                .pgid = line("pgid")};
      for (const auto& entry : split(file("env"), '\0'))
        call.env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      calls.push_back(std::move(call));
    }
    return calls;
  }

  std::vector<std::string> client_environment(const std::string& docker) const {
    // The list begins with env's -i option, so the client gets only these variables;
    // DOCKER_CONTEXT, BUILDKIT_HOST and the TLS pair are included so that their removal can be
    // seen.
    return {"-i",
            "PATH=/usr/bin:/bin",
            "STAND_IN_DIR=" + stand_in_.path().string(),
            "TARNEL_DOCKER=" + docker,
            "DOCKER_CONTEXT=desktop",
            "BUILDKIT_HOST=tcp://127.0.0.1:1234",
            "DOCKER_TLS_VERIFY=1",
            "DOCKER_CERT_PATH=/certs",
            "KEEP=kept"};
  }

  // What the Docker CLI must see: the client's environment with the builder's, without the
  // variables that would point it elsewhere.
  std::map<std::string, std::string> docker_environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"STAND_IN_DIR", stand_in_.path().string()},
            {"TARNEL_DOCKER", TARNEL_STAND_IN_DOCKER},
            {"KEEP", "kept"},
            {"BUILDX_BUILDER", "tarnel"},
            {"BUILDX_CONFIG", (root_ / "buildx").string()},
            {"DOCKER_BUILDKIT", "1"},
            {"DOCKER_HOST", "unix://" + (root_ / "docker.sock").string()}};
  }

  common::CompletedProcess tarnel(std::vector<std::string> args,
                                  const std::string& docker = TARNEL_STAND_IN_DOCKER) {
    // --vm-root goes first so that every run uses this test's temporary root.
    args.insert(args.begin(), {"--vm-root", root_.path().string()});
    return run_tarnel_with_env(client_environment(docker), args);
  }

  // Forgets the calls and answers of an earlier case.
  void reset_stand_in() {
    // Removes every file in the directory, answers and records alike, so call numbering starts
    // again at 1.
    for (const auto& entry : fs::directory_iterator(stand_in_.path())) fs::remove(entry.path());
  }

  void expect_started_as_docker(const Call& call) {
    // The environment is compared whole, so any extra or missing variable fails.
    EXPECT_EQ(call.env, docker_environment());
    EXPECT_EQ(call.stdin_path, "/dev/null");
    EXPECT_EQ(call.pgid, call.pid) << "not the leader of a process group of its own";
  }

  TempDir root_;
  TempDir stand_in_;
};

const std::vector<std::string> inspect = {"buildx", "inspect", "tarnel"};

TEST_F(BuilderCommandTest, SetupKeepsAMatchingBuilder) {
  // A builder already pointing at this VM's socket is kept: one inspect and no create.
  answer(1, builder_answer());
  const auto run = tarnel({"builder-setup"});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "Tarnel builder configured. Run eval \"$(tarnel docker-env)\" to select it in this "
            "shell.\n");
  const auto made = calls();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].argv, inspect);
  expect_started_as_docker(made[0]);
}

TEST_F(BuilderCommandTest, SetupCreatesAMissingBuilder) {
  // Call 2, the create, gets no answer and the run still succeeds; the second inspect must then
  // show the builder.
  answer(1, "echo 'ERROR: no builder \"tarnel\" found' >&2; exit 1");
  answer(3, builder_answer());
  const auto run = tarnel({"builder-setup"});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  const auto made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].argv, inspect);
  EXPECT_EQ(made[1].argv,
            (std::vector<std::string>{"buildx", "create", "--name", "tarnel", "--driver", "remote",
                                      "--driver-opt", "default-load=true",
                                      "unix://" + (root_ / "buildkit.sock").string()}));
  EXPECT_EQ(made[2].argv, inspect);
  for (const auto& call : made) expect_started_as_docker(call);
}

TEST_F(BuilderCommandTest, SetupFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string docker;
    std::string message;
    std::size_t calls;
  };
  // Each case gives the answers in call order, the docker path, the message after tarnel: and the
  // number of recorded calls. The invalid byte 0377 is shown as U+FFFD, the missing-plugin message
  // quotes only the first line of the fourth call's output, 200,000 bytes of output stop setup
  // after one call, and a missing CLI records none.
  const std::vector<Case> cases = {
      {"another VM's builder is left alone",
       {builder_answer("unix:///elsewhere/buildkit.sock")},
       TARNEL_STAND_IN_DOCKER,
       "Tarnel builder configuration does not match this VM. Remove only this builder with "
       "BUILDX_CONFIG=<VM root>/buildx docker buildx rm tarnel, then run tarnel builder-setup "
       "again",
       1},
      {"create fails",
       {"exit 1", "printf 'ERROR: \\377 denied\\n' >&2; exit 1", "exit 1"},
       TARNEL_STAND_IN_DOCKER,
       install_message + ". Builder setup failed: ERROR: \uFFFD denied\n",
       4},
      {"no Buildx plugin",
       {"echo 'docker: unknown command: docker buildx' >&2; exit 1",
        "printf 'unknown flag: --name\n\nUsage: docker [OPTIONS] COMMAND\n' >&2; exit 125",
        "echo 'docker: unknown command: docker buildx' >&2; exit 1",
        "printf 'docker: unknown command: docker buildx\n\nRun docker --help\n' >&2; exit 1"},
       TARNEL_STAND_IN_DOCKER,
       "The Docker CLI has no Buildx plugin (docker buildx version: docker: unknown command: "
       "docker buildx). " +
           install_message,
       4},
      {"output without end",
       {"head -c 200000 /dev/zero"},
       TARNEL_STAND_IN_DOCKER,
       "Builder setup output too large",
       1},
      {"no Docker CLI",
       {},
       (stand_in_ / "missing").string(),
       install_message + ": No such file or directory",
       0},
  };
  for (const auto& c : cases) {
    reset_stand_in();
    // Answers are numbered from 1 in the order given.
    for (std::size_t i = 0; i < c.answers.size(); ++i)
      answer(static_cast<int>(i) + 1, c.answers[i]);
    const auto run = tarnel({"builder-setup"}, c.docker);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.stderr_text, "tarnel: " + c.message + "\n") << c.name;
    EXPECT_EQ(run.stdout_text, "") << c.name;
    // The call count shows where setup stopped, for example after the single inspect when the
    // builder points at another VM.
    EXPECT_EQ(calls().size(), c.calls) << c.name;
  }
}

TEST_F(BuilderCommandTest, BuildRunsBuildxWithTheMappedOptions) {
  fs::create_directory(root_ / "src");
  // The context is given through a symlink, and Buildx must get its canonical path, with the
  // Dockerfile resolved inside that path.
  fs::create_directory_symlink(root_ / "src", root_ / "link");
  const auto context = fs::canonical(root_ / "src").string();
  answer(1, builder_answer());
  // Buildx's own output is not ours to show; its progress is.
  answer(2, "printf 'loaded'; printf '#1 [internal] load build definition\\n' >&2");
  const auto run =
      tarnel({"image", "build", "-t", "app", "--tag", "app:2", "--build-arg", "A=1", "-f",
              "Dockerfile.dev", "--target", "final", "--no-cache", (root_ / "link").string()});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "#1 [internal] load build definition\n");
  const auto made = calls();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].argv, inspect);
  // The platform linux/arm64, plain progress and --load are added here even though the command
  // line does not ask for them.
  EXPECT_EQ(made[1].argv, (std::vector<std::string>{"buildx",
                                                    "build",
                                                    "--builder",
                                                    "tarnel",
                                                    "--platform",
                                                    "linux/arm64",
                                                    "--progress",
                                                    "plain",
                                                    "--load",
                                                    "--tag",
                                                    "app",
                                                    "--tag",
                                                    "app:2",
                                                    "--build-arg",
                                                    "A=1",
                                                    "--file",
                                                    context + "/Dockerfile.dev",
                                                    "--target",
                                                    "final",
                                                    "--no-cache",
                                                    "--",
                                                    context}));
  expect_started_as_docker(made[1]);
  // Buildx's stdout goes to /dev/null, which is why loaded never reaches stdout_text.
  EXPECT_EQ(made[1].stdout_path, "/dev/null");
}

TEST_F(BuilderCommandTest, BuildReportsHowBuildxEnded) {
  fs::create_directory(root_ / "src");
  fs::create_directory(root_ / "json");
  std::ofstream(root_ / "file") << "";
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // of the build call
    int status;
    std::string out;
    std::string err;
  };
  const auto src = (root_ / "src").string();
  // A failed build adds tarnel's message after Buildx's own stderr, and death by signal is named
  // with its number. With --json, progress becomes stderr frames and the tags are reported as the
  // result. A context that is a file, or that is missing, fails with its own message.
  const std::vector<Case> cases = {
      {{"-t", "app", src},
       "echo 'ERROR: failed to solve' >&2; exit 1",
       1,
       "",
       "ERROR: failed to solve\ntarnel: Build failed (exit status: 1); see progress output\n"},
      {{"-t", "app", src},
       "kill -KILL $$",
       1,
       "",
       "tarnel: Build failed (signal: 9 (SIGKILL)); see progress output\n"},
      {{"--json", "-t", "app", "-t", "b", src},
       "printf '#1 done\\n' >&2",
       0,
       "{\"data\":\"#1 done\\n\",\"type\":\"stderr\"}\n"
       "{\"data\":{\"tags\":[\"app\",\"b\"]},\"type\":\"result\"}\n",
       ""},
      {{"-t", "app", (root_ / "file").string()},
       "",
       1,
       "",
       "tarnel: Build context must be a local directory\n"},
      {{"-t", "app", (root_ / "missing").string()},
       "",
       1,
       "",
       "tarnel: Build context: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    reset_stand_in();
    answer(1, builder_answer());
    answer(2, c.answer);
    auto args = c.args;
    // image build is put before each case's arguments.
    args.insert(args.begin(), {"image", "build"});
    const auto run = tarnel(args);
    EXPECT_EQ(run.status, c.status) << c.answer;
    EXPECT_EQ(run.stdout_text, c.out) << c.answer;
    EXPECT_EQ(run.stderr_text, c.err) << c.answer;
  }
}

// The plain POSIX calls: the test tells an exit with status 130 from death by SIGINT.
TEST_F(BuilderCommandTest, CtrlCAbandonsTheBuildAndKillsBuildx) {
  fs::create_directory(root_ / "src");
  answer(1, builder_answer());
  // The build answer marks that it started, records any TERM it receives, and waits on a 60-second
  // sleep.
  answer(2,
         "trap 'echo > \"$STAND_IN_DIR/terminated\"' TERM; echo > \"$STAND_IN_DIR/building\"; "
         "sleep 60 & wait");
  // env comes first, then the client environment starting with -i, then the tarnel command line.
  std::vector<std::string> words = {"/usr/bin/env"};
  for (auto& word : client_environment(TARNEL_STAND_IN_DOCKER)) words.push_back(word);
  const std::vector<std::string> command = {
      TARNEL_PATH, "--vm-root", root_.path().string(),   "image", "build",
      "-t",        "app",       (root_ / "src").string()};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Only stderr is redirected, to a file read afterward.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (root_ / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  // The marker shows that the build call is running before SIGINT is sent.
  const bool building = wait_until([&] { return fs::exists(stand_in_ / "building"); });
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // This is checked after waitpid so that the child is reaped even when the marker never appeared;
  // the file then shows why.
  ASSERT_TRUE(building) << file_text(root_ / "err");
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // 130 is 128 plus SIGINT's number 2, returned as an exit status rather than by dying of the
  // signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(file_text(root_ / "err"), "");
  // Killed outright: its TERM trap never ran, and nothing of its group is left.
  const auto group = std::stoi(calls().at(1).pgid);
  // kill with a negative ID and signal 0 only probes the group; ESRCH means that no process in it
  // is left.
  EXPECT_TRUE(wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
  EXPECT_FALSE(fs::exists(stand_in_ / "terminated"));
}

TEST_F(BuilderCommandTest, DockerEnvNeedsNoDaemon) {
  TempDir parent;
  // The root does not exist and its name contains a single quote, to check the shell quoting.
  const auto root = parent / "it's";
  const auto shell = run_tarnel({"--vm-root", root.string(), "docker-env"});
  EXPECT_EQ(shell.status, 0);
  // Inside single quotes, a quote is written as '\'', which closes the quote, adds an escaped
  // quote and reopens it.
  const auto quoted = (parent / "it'\\''s").string();
  // The four variables that would point the CLI elsewhere are unset first, then each value is
  // exported in single quotes.
  EXPECT_EQ(shell.stdout_text,
            "unset DOCKER_CONTEXT BUILDKIT_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH\n"
            "export BUILDX_BUILDER='tarnel'\n"
            "export BUILDX_CONFIG='" +
                quoted +
                "/buildx'\n"
                "export DOCKER_BUILDKIT='1'\n"
                "export DOCKER_HOST='unix://" +
                quoted + "/docker.sock'\n");
  // With --json the same four variables come out as one object with sorted keys, and nothing is
  // unset.
  const auto json = run_tarnel({"--json", "--vm-root", "/r", "docker-env"});
  EXPECT_EQ(json.stdout_text,
            "{\"BUILDX_BUILDER\":\"tarnel\",\"BUILDX_CONFIG\":\"/r/buildx\",\"DOCKER_BUILDKIT\":"
            "\"1\",\"DOCKER_HOST\":\"unix:///r/docker.sock\"}\n");
}

}  // namespace
}  // namespace tarnel::test
