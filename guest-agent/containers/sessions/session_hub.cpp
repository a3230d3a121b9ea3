/*
 * Fans one process's output out to a bounded channel per subscriber, and decides which subscriber
 * may write its input. publish and finish take a copy of the subscriber list under the mutex, then
 * send to each queue in turn, waiting while a queue is full. A subscriber reads its queue through
 * next, which merges output of one stream that is already waiting. Dropping a subscriber removes
 * its queue from the list, frees the input if it held it, and closes the queue so that a publisher
 * waiting on it moves on.
 */
#include "guest-agent/containers/sessions/session_hub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using common::Result;

}  // namespace

// hub_ is still alive here, because each subscriber owns a reference to its hub.
SessionHub::Subscriber::~Subscriber() { hub_->leave(*this); }

asio::awaitable<HubEvent> SessionHub::Subscriber::next() {
  HubEvent event;
  // A held event goes first, ahead of anything still in the queue, so events stay in order.
  if (held_) {
    event = std::move(*held_);
    held_.reset();
  } else {
    event = co_await queue_->async_receive(asio::use_awaitable);
  }
  // A terminal hands its output over in reads of about 4 KiB; what already waits behind such
  // a chunk goes out with it, so a stream costs a quarter of the frames and writes.
  while (event.kind == HubEvent::Kind::output) {
    std::optional<HubEvent> more;
    (void)queue_->try_receive([&](boost::system::error_code error, HubEvent received) {
      if (!error) more = std::move(received);
    });
    if (!more) break;
    // For example, four 4096-byte out chunks merge to exactly 16384 bytes, max_chunk_bytes; a
    // fifth would go over and is held for the next call, as is any err chunk or exit event.
    if (more->kind != HubEvent::Kind::output || more->stream != event.stream ||
        event.bytes.size() + more->bytes.size() > max_chunk_bytes) {
      held_ = std::move(more);
      break;
    }
    event.bytes += more->bytes;
  }
  co_return event;
}

bool SessionHub::Subscriber::claim_input() {
  std::lock_guard lock(hub_->mutex_);
  // First come, first served: the slot is taken only when empty, and a holder that claims again
  // still gets true.
  if (hub_->input_holder_ == nullptr) hub_->input_holder_ = this;
  return hub_->input_holder_ == this;
}

bool SessionHub::Subscriber::holds_input() const {
  std::lock_guard lock(hub_->mutex_);
  return hub_->input_holder_ == this;
}

void SessionHub::Subscriber::release_input() {
  std::lock_guard lock(hub_->mutex_);
  if (hub_->input_holder_ == this) hub_->input_holder_ = nullptr;
}

Result<void> SessionHub::check_input(std::string_view bytes) {
  if (bytes.size() > max_chunk_bytes) return common::fail("stdin frame too large");
  return {};
}

asio::awaitable<Result<void>> SessionHub::Subscriber::write_input(std::string_view bytes) {
  if (auto checked = check_input(bytes); !checked) co_return checked;
  if (!holds_input()) co_return common::fail("stdin is not attached to this session");
  co_return co_await hub_->process_->write_stdin(bytes);
}

asio::awaitable<Result<void>> SessionHub::Subscriber::close_input() {
  if (!holds_input()) co_return common::fail("stdin is not attached to this session");
  co_return co_await hub_->process_->close_stdin();
}

asio::awaitable<Result<void>> SessionHub::Subscriber::resize(std::int64_t width,
                                                             std::int64_t height) {
  // The range is checked before the terminal test, so a bad size fails even for a process without
  // a terminal.
  if (width < 1 || width > 65535 || height < 1 || height > 65535) {
    co_return common::fail("invalid terminal size");
  }
  if (!hub_->tty_) co_return Result<void>{};
  co_return co_await hub_->process_->resize(static_cast<std::uint16_t>(width),
                                            static_cast<std::uint16_t>(height));
}

std::unique_ptr<SessionHub::Subscriber> SessionHub::subscribe(
    const asio::any_io_executor& executor) {
  auto queue = std::make_shared<Subscriber::Queue>(executor, queue_chunks);
  std::lock_guard lock(mutex_);
  // This runs under the same lock as mark_exit, so a new subscriber either is in the list that
  // finish tells, or finds exit_code_ set and gets the exit here. The new queue is empty and has
  // room, so try_send succeeds.
  if (exit_code_) {
    queue->try_send(boost::system::error_code{},
                    HubEvent{HubEvent::Kind::exit, StdStream::out, {}, *exit_code_});
  } else {
    subscribers_.push_back(queue);
  }
  // The constructor is private to Subscriber, so make_unique cannot reach it; SessionHub can
  // because it is a friend.
  return std::unique_ptr<Subscriber>(new Subscriber(shared_from_this(), std::move(queue)));
}

std::vector<std::shared_ptr<SessionHub::Subscriber::Queue>> SessionHub::current_subscribers() {
  std::lock_guard lock(mutex_);
  return subscribers_;
}

void SessionHub::leave(const Subscriber& subscriber) {
  {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber.queue_);
    // A holder that leaves frees the input for the next claim_input.
    if (input_holder_ == &subscriber) input_holder_ = nullptr;
  }
  // A publisher waiting for room in this queue goes on to the others.
  subscriber.queue_->close();
}

asio::awaitable<void> SessionHub::deliver(
    const std::vector<std::shared_ptr<Subscriber::Queue>>& queues, const HubEvent& event) {
  for (const auto& queue : queues) {
    // A subscriber that left meanwhile refuses the event; the others still get it.
    co_await queue->async_send(boost::system::error_code{}, event,
                               asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> SessionHub::publish(StdStream stream, std::string_view bytes) {
  // The snapshot is taken once, so a subscriber that joins during this call gets none of these
  // chunks.
  const auto queues = current_subscribers();
  if (queues.empty()) co_return;
  while (!bytes.empty()) {
    // For example, 40000 bytes go out as chunks of 16384, 16384 and 7232.
    const std::size_t size = std::min(bytes.size(), max_chunk_bytes);
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
    const HubEvent chunk{HubEvent::Kind::output, stream, std::string(bytes.substr(0, size)), 0};
    co_await deliver(queues, chunk);
    bytes.remove_prefix(size);
  }
}

std::optional<std::vector<std::shared_ptr<SessionHub::Subscriber::Queue>>> SessionHub::mark_exit(
    int exit_code) {
  std::lock_guard lock(mutex_);
  // A second finish delivers nothing.
  if (exit_code_) return std::nullopt;
  exit_code_ = exit_code;
  return subscribers_;
}

asio::awaitable<void> SessionHub::finish(int exit_code) {
  const auto queues = mark_exit(exit_code);
  if (!queues) co_return;
  const HubEvent exit{HubEvent::Kind::exit, StdStream::out, {}, exit_code};
  co_await deliver(*queues, exit);
}

}  // namespace tarnel::agent::sessions
