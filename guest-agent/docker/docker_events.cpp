/*
 * Publishes Docker-style events as compact JSON lines to every open stream and keeps a bounded
 * history of them. `publish` builds one event and `deliver` shares a single copy of its text with
 * each stream's channel and the history, all under one mutex. `open` registers a channel and
 * copies the history under that same mutex, so a new stream sees the retained events and then
 * every later one, with none missed or repeated. A stream that cannot keep up is closed and
 * dropped from the list, and its `next` then yields nothing.
 */
#include "guest-agent/docker/docker_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "guest-agent/docker/reply.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

namespace asio = boost::asio;
using nlohmann::json;

void DockerEvents::publish(std::string_view type, std::string_view action, std::string actor_id,
                           std::map<std::string, std::string> attributes) {
  // One clock reading feeds both `time` and `timeNano`, so the two fields always agree.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  json event{{"Type", type},
             {"Action", action},
             {"Actor", {{"ID", actor_id}, {"Attributes", std::move(attributes)}}},
             {"scope", "local"},
             {"time", seconds.count()},
             {"timeNano", nanoseconds.count()},
             {"status", action},
             {"id", actor_id}};
  // `json_line` renders the event once, and every stream and the history share that one string.
  deliver(std::make_shared<const std::string>(json_line(event)));
}

void DockerEvents::publish(const ContainerEvent& event) {
  publish("container", event.action, event.id, event.attributes);
}

void DockerEvents::deliver(EventText event) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [&event](const std::shared_ptr<Stream::Queue>& queue) {
    // `try_send` fails when the channel already holds `queue_limit` (64) unread events or has been
    // closed, and either way the queue is dropped from `streams_`.
    if (queue->try_send(boost::system::error_code{}, event)) return false;
    // A stream that fell this far behind is ended rather than let it hold the others up.
    queue->close();
    return true;
  });
  // `history_bytes_` counts only string sizes, the figure compared against `history_byte_limit`.
  history_bytes_ += event->size();
  history_.push_back(std::move(event));
  // The latest event stays whatever its size, so that a client asking from a moment ago finds it.
  while (history_.size() > 1 &&
         (history_.size() > history_limit || history_bytes_ > history_byte_limit)) {
    history_bytes_ -= history_.front()->size();
    history_.pop_front();
  }
}

std::unique_ptr<DockerEvents::Stream> DockerEvents::open(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  // Returns nullptr when `stream_limit` (16) streams are open, so a caller must check for it.
  if (streams_.size() >= stream_limit) return nullptr;
  auto queue = std::make_shared<Stream::Queue>(executor, queue_limit);
  streams_.push_back(queue);
  // Copies the pointers, not the event text.
  std::vector<EventText> retained(history_.begin(), history_.end());
  return std::unique_ptr<Stream>(new Stream(*this, std::move(queue), std::move(retained)));
}

void DockerEvents::leave(const Stream::Queue* queue) {
  std::lock_guard lock(mutex_);
  // Finds the queue by address and does nothing if `deliver` has already dropped it.
  std::erase_if(streams_, [queue](const auto& open) { return open.get() == queue; });
}

DockerEvents::Stream::~Stream() {
  events_.leave(queue_.get());
  // Closing the channel ends any `next` still waiting on it.
  queue_->close();
}

asio::awaitable<std::optional<EventText>> DockerEvents::Stream::next() {
  auto [error, event] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
  // An error from the channel, such as a close by `deliver` or the destructor, ends the stream as
  // nullopt.
  if (error) co_return std::nullopt;
  co_return std::move(event);
}

}  // namespace tarnel::agent::docker
