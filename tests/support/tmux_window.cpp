/*
 * Drives a tmux server on a private socket through run_command. Each call is prefixed with "tmux
 * -S socket" and given ten seconds, and it succeeds only when it ran and exited with status 0. The
 * free functions build shell command lines for the window and quote each word.
 */
#include "tests/support/tmux_window.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace tarnel::test {

TmuxWindow::TmuxWindow(std::filesystem::path socket, const std::string& command, int columns,
                       int rows)
    : socket_(socket.string()) {
  EXPECT_TRUE(tmux(
      {"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), command}));
}

// A server left running would outlive the test with its window's programs.
TmuxWindow::~TmuxWindow() { EXPECT_TRUE(tmux({"kill-server"})) << "tmux server at " << socket_; }

bool TmuxWindow::type(const std::string& line) const {
  // -l sends the text literally, so words in it are not taken as key names; Enter goes in a second
  // call, made only if the first succeeded.
  return tmux({"send-keys", "-l", line}) && tmux({"send-keys", "Enter"});
}

bool TmuxWindow::press(const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  return tmux(std::move(args));
}

bool TmuxWindow::resize(int columns, int rows) const {
  return tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string TmuxWindow::screen() const {
  auto captured =
      run_command({"tmux", "-S", socket_, "capture-pane", "-p"}, std::chrono::seconds(10));
  // A failed or timed-out capture gives an empty string, so callers cannot tell it from a blank
  // screen.
  return captured && captured->status == 0 ? captured->stdout_text : std::string();
}

bool TmuxWindow::tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  auto run = run_command(std::move(args), std::chrono::seconds(10));
  return run && run->status == 0;
}

std::string noting_status(const std::vector<std::string>& argv,
                          const std::filesystem::path& status) {
  std::string line;
  for (const auto& word : argv) line += shell_quoted(word) + " ";
  // The status goes to a .tmp file and is then renamed, so a reader never sees it half written;
  // sleep 600 keeps the window open afterwards.
  const auto partial = shell_quoted(status.string() + ".tmp");
  return line + "; echo $? > " + partial + "; mv " + partial + " " + shell_quoted(status.string()) +
         "; sleep 600";
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace tarnel::test
