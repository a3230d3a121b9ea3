#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containers/container_events.hpp"

namespace tarnel::agent::docker {

// One event as its stream writes it (a line of compact JSON), shared by the history and every
// stream: an event carries its container's labels, which may come close to a megabyte.
using EventText = std::shared_ptr<const std::string>;

// The event history (the latest 256, at most 4 MiB of them) and the event streams (16, queues of
// 64). Thread-safe; implements the runtime's EventSink for "die" and other runtime events.
class DockerEvents : public EventSink {
 public:
  static constexpr std::size_t history_limit = 256;
  static constexpr std::size_t history_byte_limit = 4 * 1024 * 1024;
  static constexpr std::size_t stream_limit = 16;
  static constexpr std::size_t queue_limit = 64;

  // Type "container"/"image"/"volume"/"network", Action "create"/"pull"/..., the actor's id and
  // attributes (name, image, labels ...).
  void publish(std::string_view type, std::string_view action, std::string actor_id,
               std::map<std::string, std::string> attributes);
  void publish(const ContainerEvent& event) override;

  // One open event stream: what was retained when it opened, then every later event.
  class Stream {
   public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // The events retained when the stream opened, oldest first.
    const std::vector<EventText>& retained() const { return retained_; }
    // The next event; nothing once the stream has been dropped for falling 64 events behind.
    boost::asio::awaitable<std::optional<EventText>> next();

   private:
    friend class DockerEvents;
    using Queue =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, EventText)>;
    Stream(DockerEvents& events, std::shared_ptr<Queue> queue, std::vector<EventText> retained)
        : events_(events), queue_(std::move(queue)), retained_(std::move(retained)) {}
    DockerEvents& events_;
    std::shared_ptr<Queue> queue_;
    std::vector<EventText> retained_;
  };

  // A new stream, or nothing when 16 are open. The events must outlive it.
  std::unique_ptr<Stream> open(const boost::asio::any_io_executor& executor);

 private:
  void deliver(EventText event);
  void leave(const Stream::Queue* queue);

  std::mutex mutex_;
  std::deque<EventText> history_;
  std::size_t history_bytes_ = 0;
  std::vector<std::shared_ptr<Stream::Queue>> streams_;
};

}  // namespace tarnel::agent::docker
