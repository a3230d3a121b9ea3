/*
 * Runs a session's blocking terminal I/O on two detached threads. The threads share their queues
 * with the session coroutines through shared_ptr, so each queue lives as long as either side still
 * holds it.
 */
#include "cli/session_workers.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "api/session.hpp"
#include "cli/console.hpp"

namespace tarnel::cli {

void start_input_thread(std::shared_ptr<InputQueue> input) {
  std::thread([input = std::move(input)] {
    std::string buffer(api::max_stdin_frame_bytes, '\0');
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // End of input (a zero-byte read), a read error or a closed queue ends the loop, and the
      // close then tells the consumer that input is over.
      if (n <= 0 || !input->push(buffer.substr(0, static_cast<std::size_t>(n)))) break;
    }
    input->close();
  }).detach();
}

void start_output_thread(std::shared_ptr<OutputQueue> output,
                         std::shared_ptr<OutputReplies> replies) {
  std::thread([output = std::move(output), replies = std::move(replies)] {
    while (auto item = output->pop_blocking()) {
      auto written = item->to_stderr ? write_stderr(item->bytes) : write_stdout(item->bytes);
      if (!replies->push(std::move(written))) break;
    }
    replies->close();
  }).detach();
}

}  // namespace tarnel::cli
