// The session client against a stand-in session server, driven through the built program with
// its standard input on a pipe or a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "nlohmann/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/unit/cli/session_stand_in.hpp"
#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The upper bound for every wait in these tests: frames, requests and the terminal turning raw.
constexpr auto patience = 30s;

// A tarnel started in a session of its own (no controlling terminal, whatever runs the test),
// with standard input from `stdin_fd` and its output in files.
class SessionProcess {
 public:
  // stdin_fd becomes standard input; output_fd, when given, becomes standard output, otherwise
  // stdout goes to the out file. stderr always goes to the err file.
  SessionProcess(const TempDir& root, const std::vector<std::string>& args, int stdin_fd,
                 int output_fd = -1)
      : out_(root / "out"), err_(root / "err") {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, stdin_fd, STDIN_FILENO);
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&files, output_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session, so signals from whatever terminal runs the tests do not reach the client.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> words{TARNEL_PATH, "--vm-root", root.path().string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, which must stay alive until posix_spawn has returned.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, TARNEL_PATH, &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) pid_ = -1;
  }
  // A test that stops early leaves no client behind: one that was never waited for is killed and
  // reaped.
  ~SessionProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status; a death by signal fails the test.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    // Clearing the pid keeps the destructor from killing a reaped process.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    return WEXITSTATUS(status);
  }
  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
};

// Standard input that stays open until the test closes it.
struct HeldPipe {
  int ends[2] = {-1, -1};
  // O_CLOEXEC keeps the write end out of the client; had the client inherited it, its stdin would
  // never reach end of file. The dup2 onto stdin clears the flag for the read end.
  HeldPipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~HeldPipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

std::string upgrade_head(const std::string& body) {
  // Content-Length counts the body's bytes, so the head matches what the client computes for the
  // same body.
  return "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\nUpgrade: "
         "tarnel-session\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The input carried by a client's "stdin" frames, in order.
std::string sent_input(const std::vector<std::string>& frames) {
  // Every stdin frame's data is base64-decoded and joined in order; other frame types are skipped,
  // and a frame that does not decode throws from value().
  std::string input;
  for (const auto& line : frames) {
    const auto frame = json::parse(line);
    if (frame["type"] == "stdin")
      input += common::decode_base64(frame["data"].get<std::string>()).value();
  }
  return input;
}

class Session : public ScriptedDaemonTest {
 protected:
  // The session server's socket sits under the same root as the daemon's.
  std::filesystem::path docker_socket() const { return root_ / "docker.sock"; }

  // Runs to the end with `input` on a pipe that closes after it.
  struct Ended {
    int status;
    std::string out;
    std::string err;
  };
  Ended run_piped(const std::vector<std::string>& args, const std::string& input) {
    // A writer thread keeps feeding input while the client runs, so input larger than the pipe
    // buffer cannot stall both sides.
    HeldPipe pipe;
    SessionProcess tarnel(root_, args, pipe.ends[0]);
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < input.size();) {
        const auto n = ::write(pipe.ends[1], input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(std::exchange(pipe.ends[1], -1));
    });
    const int status = tarnel.wait();
    writer.join();
    return {status, tarnel.out(), tarnel.err()};
  }
};

TEST_F(Session, PipedInputComesBackWholeAndEndsWithEof) {
  SessionStandIn server(docker_socket(), {});
  std::string input(40'000, '\0');
  // 40,000 bytes of a repeating pattern that includes NUL and every other byte value.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  const auto ended = run_piped({"container", "exec", "-i", "-e", "A=1", "web", "cat", "-"}, input);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, input);
  // Without a terminal the size defaults to 80 by 24, and an exec sends user and workdir as empty
  // strings.
  EXPECT_EQ(server.request(),
            upgrade_head(R"({"command":["cat","-"],"env":["A=1"],"height":24,"id":"web",)"
                         R"("stdin":true,"tty":false,"user":"","width":80,"workdir":""})"));
  const auto frames = server.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"type":"eof"})");
  EXPECT_EQ(sent_input(frames), input);
  // Each stdin frame carries at most 16,384 raw bytes, whose base64 is 21,848 characters; the
  // bound is 4 × 16,384 / 3 + 4 = 21,849.
  for (const auto& frame : frames) {
    EXPECT_LE(json::parse(frame).value("data", "").size(), 4u * 16'384 / 3 + 4);
  }
}

TEST_F(Session, RefusedUpgradeShowsTheHeadAndReadsNoFrames) {
  // Only HTTP/1.1 101 opens a session. The head is shown with line feeds removed and carriage
  // returns kept, the 200's body and its exit frame are ignored, and an invalid byte appears as
  // the UTF-8 replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok{\"type\":\"exit\"}\n",
       "HTTP/1.1 200 OK\rContent-Length: 2\r"},
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", "HTTP/1.0 101 Switching Protocols\r"},
      {"HTTP/1.1 403 \xff\r\n\r\n", "HTTP/1.1 403 \xef\xbf\xbd\r"},
  };
  for (const auto& [answer, head] : cases) {
    SessionStandIn server(docker_socket(), {.answer = answer, .hang_up = true});
    const auto ended = run_piped({"container", "exec", "-i", "web", "sh"}, "");
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "tarnel: Session refused: " + head + "\n");
  }
}

// Standard input stays open here, so that nothing the client sends races the server's end.
TEST_F(Session, TheServersLastFrameDecidesTheOutcome) {
  // No Connection header here: the status line alone is enough to accept.
  const std::string accepted = "HTTP/1.1 101 UPGRADED\r\n\r\n";
  struct Case {
    std::string frames;
    int status;
    std::string out;
    std::string err;
  };
  // Decoded stdout data ("aGk=") is written out, and an exit frame's code becomes the status, 300
  // mapping to 1 and none to 0. An error frame ends with status 1 after earlier stderr data. The
  // remaining cases fail: a resize from the server, data that is not base64, a duplicate key, a
  // close before any frame, and a frame line over 64 KiB.
  const Case cases[] = {
      {R"({"type":"stdout","data":"aGk="})"
       "\n"
       R"({"type":"exit","exit_code":7})"
       "\n",
       7, "hi", ""},
      {R"({"type":"exit","exit_code":300})"
       "\n",
       1, "", ""},
      {R"({"type":"exit"})"
       "\n",
       0, "", ""},
      {R"({"type":"stderr","data":"b29w"})"
       "\n"
       R"({"type":"error","message":"boom"})"
       "\n",
       1, "",
       "oop"
       "tarnel: boom\n"},
      {R"({"type":"resize","width":1,"height":1})"
       "\n",
       1, "", "tarnel: Unknown session frame\n"},
      {R"({"type":"stdout","data":"!!!!"})"
       "\n",
       1, "", "tarnel: Invalid symbol 33, offset 0.\n"},
      {R"({"type":"exit","type":"exit"})"
       "\n",
       1, "", "tarnel: duplicate field `type` at line 1, column 29\n"},
      {"", 1, "", "tarnel: Session disconnected before a complete frame\n"},
      {"{\"type\":\"stdout\",\"data\":\"" + std::string(65'536, 'A') + "\"}\n", 1, "",
       "tarnel: Session frame exceeds 64 KiB\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server on the same path; the previous one removed its socket file
    // when it was destroyed.
    SessionStandIn server(docker_socket(), {.answer = accepted + c.frames, .hang_up = true});
    HeldPipe input;
    SessionProcess tarnel(root_, {"container", "exec", "-i", "web", "sh"}, input.ends[0]);
    EXPECT_EQ(tarnel.wait(), c.status) << c.frames.substr(0, 80);
    EXPECT_EQ(tarnel.out(), c.out) << c.frames.substr(0, 80);
    EXPECT_EQ(tarnel.err(), c.err) << c.frames.substr(0, 80);
  }
}

TEST_F(Session, TtyNeedsATerminalOnStdin) {
  // The client refuses -t before connecting, so the server never sees a request.
  SessionStandIn server(docker_socket(), {});
  const auto ended = run_piped({"container", "exec", "-t", "web", "sh"}, "ls\n");
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "tarnel: TTY requires a terminal on stdin; use -i for piped input\n");
  EXPECT_EQ(server.request(), "");
}

// The container is started only once the session is open, so that none of its output is lost.
TEST_F(Session, InteractiveRunCreatesAttachesAndThenStarts) {
  const std::string accepted = SessionStandIn::Script{}.answer;
  const std::string refused = "HTTP/1.1 404 Not Found\r\n\r\n";
  const std::string create =
      R"({"version":1,"method":"container.create","params":{"binds":[],"command":["cat"],)"
      R"("env":[],"image":"alpine","ports":[],"restart":"no","stdin":true,"tty":false,)"
      R"("volumes":[]}})";
  const std::string start = R"({"version":1,"method":"container.start","params":{"id":"c1"}})";
  struct Case {
    std::string answer;
    std::vector<std::string> daemon_requests;
    int status;
    std::string out;
    std::string err;
  };
  // A refused session leaves the created container unstarted: the daemon sees create but no start.
  const Case cases[] = {
      {accepted, {create, start}, 0, "typed", ""},
      {refused, {create}, 1, "", "tarnel: Session refused: HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer daemon(socket_path(), R"({"type":"result","data":{"id":"c1"}})"
                                         "\n");
    // Only the refused case hangs up; the accepted one stays to echo the typed input and answer
    // the eof.
    SessionStandIn server(docker_socket(), {.answer = c.answer, .hang_up = c.answer == refused});
    const auto ended = run_piped({"container", "run", "-i", "alpine", "cat"}, "typed");
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.out, c.out);
    EXPECT_EQ(ended.err, c.err);
    EXPECT_EQ(daemon.requests(), c.daemon_requests);
    // An attach request sends attach true instead of command, user and workdir.
    EXPECT_EQ(server.request(),
              upgrade_head(R"({"attach":true,"height":24,"id":"c1","stdin":true,"tty":false,)"
                           R"("width":80})"));
  }
}

TEST_F(Session, InteractiveRunNeedsTheCreatedId) {
  // An id that is a number, not a string, counts as missing, and no session is opened.
  ScriptedServer daemon(socket_path(), R"({"type":"result","data":{"id":7}})"
                                       "\n");
  SessionStandIn server(docker_socket(), {});
  const auto ended = run_piped({"container", "run", "-i", "alpine", "cat"}, "");
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "tarnel: Missing container ID\n");
  EXPECT_EQ(server.request(), "");
}

// Only a boolean true Config.Tty asks for a terminal.
TEST_F(Session, AttachAsksForATerminalOnlyWhenTheContainerHasOne) {
  // The string "true" is not a boolean, so the request carries tty false.
  ScriptedServer daemon(socket_path(), R"({"type":"result","data":{"Config":{"Tty":"true"}}})"
                                       "\n");
  SessionStandIn server(docker_socket(), {});
  const auto ended = run_piped({"container", "attach", "web"}, "x");
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "x");
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{
                R"({"version":1,"method":"container.inspect","params":{"id":"web"}})"});
  EXPECT_EQ(server.request(),
            upgrade_head(R"({"attach":true,"height":24,"id":"web","stdin":true,"tty":false,)"
                         R"("width":80})"));
}

// A pseudo-terminal of the test's own as the client's terminal.
class Terminal {
 public:
  Terminal(std::uint16_t width, std::uint16_t height) {
    // The pseudo-terminal starts at the given size, which the client reports in its request.
    winsize size{.ws_row = height, .ws_col = width, .ws_xpixel = 0, .ws_ypixel = 0};
    // The slave's settings at the start are kept, so restored can compare against them later.
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    ::tcgetattr(slave_, &cooked_);
  }
  ~Terminal() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  void type(std::string_view bytes) const {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void resize(std::uint16_t width, std::uint16_t height) const {
    winsize size{.ws_row = height, .ws_col = width, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  bool raw() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    // Raw means line editing, echo and signal keys are all off.
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }
  bool restored() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    // Only the local, input and output flags are compared, not the control flags or special
    // characters.
    return now.c_lflag == cooked_.c_lflag && now.c_iflag == cooked_.c_iflag &&
           now.c_oflag == cooked_.c_oflag;
  }
  // Raw mode is the client's last step before it moves bytes; the test waits for it.
  bool wait_until_raw() const {
    // Checks every 10 ms until patience runs out, about 3,000 times.
    for (auto waited = 0ms; waited < patience; waited += 10ms) {
      if (raw()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
};

TEST_F(Session, TerminalSessionForwardsKeysAndResizesAndDetaches) {
  SessionStandIn server(docker_socket(), {});
  Terminal terminal(100, 30);
  // The slave serves as both stdin and stdout, so the client sees a terminal on each.
  SessionProcess tarnel(root_, {"container", "exec", "-t", "web", "sh"}, terminal.slave(),
                        terminal.slave());
  ASSERT_TRUE(terminal.wait_until_raw());
  // -t without -i sends stdin false, and the size is the pseudo-terminal's 100 by 30.
  EXPECT_EQ(server.request(),
            upgrade_head(R"({"command":["sh"],"env":[],"height":30,"id":"web","stdin":false,)"
                         R"("tty":true,"user":"","width":100,"workdir":""})"));
  terminal.resize(120, 40);
  // The size change alone is not enough; SIGWINCH tells the client to read it and send a resize
  // frame.
  tarnel.signal(SIGWINCH);
  ASSERT_TRUE(server.wait_for_frames(1, patience));
  EXPECT_EQ(server.frames().front(), R"({"height":40,"type":"resize","width":120})");
  tarnel.signal(SIGTERM);
  // 143 is 128 plus SIGTERM's number 15; wait also checks that the client exited on its own,
  // having put the terminal back.
  EXPECT_EQ(tarnel.wait(), 143);
  EXPECT_TRUE(terminal.restored());
}

TEST_F(Session, CtrlPCtrlQDetachesAndOtherKeysPassThrough) {
  SessionStandIn server(docker_socket(), {});
  Terminal terminal(80, 24);
  SessionProcess tarnel(root_, {"container", "exec", "-i", "-t", "web", "sh"}, terminal.slave(),
                        terminal.slave());
  ASSERT_TRUE(terminal.wait_until_raw());
  // Ctrl-C is a byte for the process in raw mode; a Ctrl-P that starts no sequence goes too.
  terminal.type("\x03\x10");
  // Waiting for each frame keeps the first keys and "a" in reads of their own, so only bytes typed
  // with the sequence can be dropped.
  ASSERT_TRUE(server.wait_for_frames(1, patience));
  terminal.type("a");
  ASSERT_TRUE(server.wait_for_frames(2, patience));
  terminal.type("b\x10\x11z");
  // Ctrl-P followed by Ctrl-Q detaches: the client exits with 0 after sending a close frame.
  EXPECT_EQ(tarnel.wait(), 0);
  EXPECT_TRUE(terminal.restored());
  ASSERT_TRUE(server.wait_for_frames(3, patience));
  const auto frames = server.frames();
  EXPECT_EQ(frames.back(), R"({"type":"close"})");
  // The bytes read together with the sequence are dropped. "b" was typed with it, but a loaded
  // machine may deliver it in a read of its own, and then it goes; "z", after it, never does.
  const auto input = sent_input(frames);
  const std::string before = "\x03\x10";
  EXPECT_TRUE(input == before + "a" || input == before + "ab") << input;
}

}  // namespace
}  // namespace tarnel::test
