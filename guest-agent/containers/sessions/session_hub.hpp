#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containers/logs/output_tap.hpp"
#include "guest-agent/containers/sessions/session_process.hpp"

namespace tarnel::agent::sessions {

// What a subscriber of a hub receives: output, then the process's exit.
struct HubEvent {
  enum class Kind { output, exit };
  Kind kind = Kind::output;
  StdStream stream = StdStream::out;
  std::string bytes;
  int exit_code = 0;
};

// One process's sessions: its output fanned out to every subscriber, its input taken from one
// of them at a time, its terminal resized by any. Safe to use from any thread.
class SessionHub final : public OutputTap, public std::enable_shared_from_this<SessionHub> {
 public:
  static constexpr std::size_t max_chunk_bytes = 16'384;
  // Output chunks a subscriber may have waiting before the process waits for it.
  static constexpr std::size_t queue_chunks = 64;

  SessionHub(std::shared_ptr<SessionProcess> process, bool tty)
      : process_(std::move(process)), tty_(tty) {}

  bool tty() const { return tty_; }

  // One piece of input carries at most max_chunk_bytes ("stdin frame too large").
  static common::Result<void> check_input(std::string_view bytes);

  // One client of the hub. Leaving (dropping it) gives its input back and never stops the
  // process.
  class Subscriber {
   public:
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber();

    // The next event; after the exit event there are no more. Output of one stream that is
    // already waiting comes as one event, of at most max_chunk_bytes.
    boost::asio::awaitable<HubEvent> next();

    // Takes the process's input if no other subscriber holds it; true when this one holds it.
    bool claim_input();
    bool holds_input() const;
    // Gives the input back, for a client whose input has ended: another may take it.
    void release_input();
    // Input from the holder, checked by check_input.
    boost::asio::awaitable<common::Result<void>> write_input(std::string_view bytes);
    boost::asio::awaitable<common::Result<void>> close_input();
    // Both sizes 1 to 65535 ("invalid terminal size"); without a terminal nothing happens.
    boost::asio::awaitable<common::Result<void>> resize(std::int64_t width, std::int64_t height);

   private:
    friend class SessionHub;
    using Queue =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, HubEvent)>;
    Subscriber(std::shared_ptr<SessionHub> hub, std::shared_ptr<Queue> queue)
        : hub_(std::move(hub)), queue_(std::move(queue)) {}
    std::shared_ptr<SessionHub> hub_;
    std::shared_ptr<Queue> queue_;
    // An event taken from the queue that could not join the one before it.
    std::optional<HubEvent> held_;
  };

  // Joins the hub; a subscriber that joins after the exit gets the exit at once.
  std::unique_ptr<Subscriber> subscribe(const boost::asio::any_io_executor& executor);

  // Offers output to every subscriber in chunks of at most max_chunk_bytes, waiting while a
  // subscriber's queue is full (a client that stops reading is ended by its relay's write
  // deadline, which frees the process again).
  boost::asio::awaitable<void> publish(StdStream stream, std::string_view bytes) override;
  // The process has ended, after all its output was published.
  boost::asio::awaitable<void> finish(int exit_code);

 private:
  std::vector<std::shared_ptr<Subscriber::Queue>> current_subscribers();
  void leave(const Subscriber& subscriber);
  static boost::asio::awaitable<void> deliver(
      const std::vector<std::shared_ptr<Subscriber::Queue>>& queues, const HubEvent& event);
  // Marks the exit once; the subscribers to tell, or nothing when it was marked before.
  std::optional<std::vector<std::shared_ptr<Subscriber::Queue>>> mark_exit(int exit_code);

  const std::shared_ptr<SessionProcess> process_;
  const bool tty_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber::Queue>> subscribers_;
  const Subscriber* input_holder_ = nullptr;
  std::optional<int> exit_code_;
};

}  // namespace tarnel::agent::sessions
