#include "cli/session_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <variant>

#include "api/client.hpp"
#include "api/session.hpp"
#include "cli/detach_filter.hpp"
#include "cli/session_workers.hpp"
#include "cli/terminal.hpp"
#include "common/async_mutex.hpp"
#include "common/wait_forever.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr WindowSize default_window{.width = 80, .height = 24};

// The status a stop signal ends the client with.
int signal_status(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return 143;
    case SIGHUP:
      return 129;
    default:
      return 130;
  }
}

common::Error listen_error(boost::system::error_code error) {
  return common::Error(std::error_code(error));
}

// Built outside the coroutines: g++ 12 rejects some braced JSON initialisers inside one.
json control_frame(const char* type) { return json{{"type", type}}; }
json resize_frame(WindowSize size) {
  return json{{"height", size.height}, {"type", "resize"}, {"width", size.width}};
}

// Shuts the writing direction when the session is over, however it ends.
struct WritingShutdown {
  api::SessionConnection& connection;
  ~WritingShutdown() {
    boost::system::error_code ignored;
    connection.stream().shutdown(asio::socket_base::shutdown_send, ignored);
  }
};

// The open session's three sources: server frames, local input and window-size changes.
class ActiveSession {
 public:
  ActiveSession(api::SessionConnection& connection, bool tty, bool forward_input,
                asio::signal_set& winch, const asio::any_io_executor& executor,
                std::shared_ptr<InputQueue> input, std::shared_ptr<OutputQueue> output,
                std::shared_ptr<OutputReplies> replies)
      : connection_(connection),
        tty_(tty),
        forward_input_(forward_input),
        winch_(winch),
        writing_(executor),
        input_(std::move(input), executor),
        output_(std::move(output)),
        replies_(std::move(replies), executor) {}

  ~ActiveSession() { output_->close(); }

  asio::awaitable<common::Result<int>> frames() {
    for (;;) {
      auto event = co_await api::read_session_event(connection_);
      if (!event) co_return std::unexpected(event.error());
      if (event->type == "stdout" || event->type == "stderr") {
        auto bytes = event->bytes();
        if (!bytes) co_return std::unexpected(bytes.error());
        auto shown = co_await show(std::move(*bytes), event->type == "stderr");
        if (!shown) co_return std::unexpected(shown.error());
      } else if (event->type == "exit") {
        // Everything the process wrote is out before its status.
        auto flushed = co_await written();
        if (!flushed) co_return std::unexpected(flushed.error());
        co_return event->exit_code <= 255 ? static_cast<int>(event->exit_code) : 1;
      } else if (event->type == "error") {
        (void)co_await written();
        co_return common::fail(event->message);
      } else {
        co_return common::fail("Unknown session frame");
      }
    }
  }

  // Without forwarded input there is nothing to end either: no "eof" is sent.
  asio::awaitable<common::Result<int>> local_input() {
    if (!forward_input_) co_await common::wait_forever();
    for (;;) {
      auto chunk = co_await input_.pop();
      if (!chunk) {
        auto sent = co_await send(control_frame("eof"));
        if (!sent) co_return std::unexpected(sent.error());
        co_await common::wait_forever();
      }
      if (tty_) {
        auto filtered = detach_.filter(*chunk);
        if (filtered.detach) {
          auto sent = co_await send(control_frame("close"));
          if (!sent) co_return std::unexpected(sent.error());
          co_return 0;
        }
        *chunk = std::move(filtered.forward);
      }
      for (const auto& frame : api::stdin_frames(*chunk)) {
        auto sent = co_await send(frame);
        if (!sent) co_return std::unexpected(sent.error());
      }
    }
  }

  // Window-size changes matter only to a pseudo-terminal.
  asio::awaitable<common::Result<int>> resizes() {
    if (!tty_) co_await common::wait_forever();
    for (;;) {
      co_await winch_.async_wait(asio::use_awaitable);
      const auto size = window_size();
      if (!size) continue;
      auto sent = co_await send(resize_frame(*size));
      if (!sent) co_return std::unexpected(sent.error());
    }
  }

 private:
  // Hands the bytes to the output thread. As many items as the output queue holds may be in
  // flight, so that reading the next frame overlaps writing this one; past that the loop waits
  // for the oldest reply, so that a slow terminal still holds back the reading of frames.
  asio::awaitable<common::Result<void>> show(std::string bytes, bool to_stderr) {
    if (in_flight_ == output_queue_items) {
      auto oldest = co_await oldest_reply();
      if (!oldest) co_return oldest;
    }
    // Named, not a braced temporary: g++ 12 mishandles those inside a coroutine.
    OutputItem item;
    item.bytes = std::move(bytes);
    item.to_stderr = to_stderr;
    // Never waits: the queue holds no more items than are in flight.
    if (!output_->push(std::move(item))) co_return common::fail("Terminal output worker stopped");
    ++in_flight_;
    co_return common::Result<void>();
  }

  asio::awaitable<common::Result<void>> oldest_reply() {
    auto reply = co_await replies_.pop();
    --in_flight_;
    if (!reply) co_return common::fail("Terminal output worker stopped");
    co_return std::move(*reply);
  }

  // Waits until everything handed to the output thread is written.
  asio::awaitable<common::Result<void>> written() {
    while (in_flight_ > 0) {
      auto oldest = co_await oldest_reply();
      if (!oldest) co_return oldest;
    }
    co_return common::Result<void>();
  }

  // Input and resizes take turns on the connection, one whole frame at a time.
  asio::awaitable<common::Result<void>> send(const json& frame) {
    auto turn = co_await writing_.lock();
    co_return co_await api::write_client_frame(connection_.stream(), frame);
  }

  api::SessionConnection& connection_;
  const bool tty_;
  const bool forward_input_;
  asio::signal_set& winch_;
  common::AsyncMutex writing_;
  InputQueue::LoopEnd input_;
  std::shared_ptr<OutputQueue> output_;
  OutputReplies::LoopEnd replies_;
  std::size_t in_flight_ = 0;
  DetachFilter detach_;
};

asio::awaitable<common::Result<int>> first_stop(asio::signal_set& stops) {
  const int signal_number = co_await stops.async_wait(asio::use_awaitable);
  co_return signal_status(signal_number);
}

}  // namespace

asio::awaitable<common::Result<int>> run_session(std::filesystem::path vm_root, json request,
                                                 std::optional<std::string> start_id) {
  const bool tty = request.value("tty", false);
  const bool forward_input = request.value("stdin", false);
  if (tty && !stdin_is_terminal()) {
    co_return common::fail("TTY requires a terminal on stdin; use -i for piped input");
  }
  const auto size = window_size().value_or(default_window);
  request["width"] = size.width;
  request["height"] = size.height;

  auto connection = co_await api::open_session(vm_root, request);
  if (!connection) co_return std::unexpected(connection.error());
  WritingShutdown shutdown{*connection};
  if (start_id) {
    const api::Request start{.method = "container.start", .params = json{{"id", *start_id}}};
    auto started = co_await api::call(vm_root, start);
    if (!started) co_return std::unexpected(started.error());
  }

  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set stops(executor);
  asio::signal_set winch(executor);
  boost::system::error_code error;
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    if (stops.add(signal_number, error); error) co_return std::unexpected(listen_error(error));
  }
  if (winch.add(SIGWINCH, error); error) co_return std::unexpected(listen_error(error));

  // Declared last, so that the terminal is restored before the listeners go.
  std::optional<RawMode> raw_mode;
  if (tty) {
    auto enabled = RawMode::enable();
    if (!enabled) co_return std::unexpected(enabled.error());
    raw_mode.emplace(std::move(*enabled));
  }

  auto input = std::make_shared<InputQueue>(input_queue_chunks);
  auto output = std::make_shared<OutputQueue>(output_queue_items);
  auto replies = std::make_shared<OutputReplies>(output_queue_items);
  ActiveSession session(*connection, tty, forward_input, winch, executor, input, output, replies);
  if (forward_input) {
    start_input_thread(std::move(input));
  } else {
    input->close();
  }
  start_output_thread(std::move(output), std::move(replies));

  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (first_stop(stops) ||
                           (session.frames() || session.local_input() || session.resizes()));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::visit([](auto&& ended) { return common::Result<int>(std::move(ended)); },
                       std::get<1>(std::move(outcome)));
}

}  // namespace tarnel::cli
