#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnel::test {

// A terminal for a program that needs one: a tmux server of the test's own, on the socket
// `socket`, with one window running the shell command line `command`. A server per window: one
// being killed may still hold its socket.
class TmuxWindow {
 public:
  TmuxWindow(std::filesystem::path socket, const std::string& command, int columns = 100,
             int rows = 30);
  TmuxWindow(const TmuxWindow&) = delete;
  TmuxWindow& operator=(const TmuxWindow&) = delete;
  ~TmuxWindow();

  // Types `line` and Enter.
  bool type(const std::string& line) const;
  // Presses keys by tmux's names for them, such as "C-p".
  bool press(const std::vector<std::string>& keys) const;
  bool resize(int columns, int rows) const;
  // What the window shows, or empty when tmux could not say.
  std::string screen() const;

 private:
  bool tmux(std::vector<std::string> args) const;

  std::string socket_;
};

// A shell command line that runs `argv`, writes its exit status and a newline to `status` (the
// file appears whole, once the program has ended) and keeps the window open.
std::string noting_status(const std::vector<std::string>& argv,
                          const std::filesystem::path& status);

// `text` quoted for a POSIX shell.
std::string shell_quoted(const std::string& text);

}  // namespace tarnel::test
