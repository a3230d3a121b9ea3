/*
 * Checks DockerEvents' bounded history and bounded stream count, the dropping of a reader that
 * falls behind, and parse_event_query's time windows and filters. Events are published as JSON
 * text lines. Each stream opened afterwards sees the retained history through retained(), then new
 * events through next().
 */
#include "guest-agent/docker/docker_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "guest-agent/docker/event_query.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// EventText is dereferenced to get the event's JSON text.
json parsed(const EventText& event) { return json::parse(*event); }

TEST(DockerEvents, HistoryKeepsTheLatest256AndStreamsAreLimitedTo16) {
  DockerEvents events;
  // 300 events go in; with 256 kept, the oldest survivor is number 300 − 256 = 44.
  for (int i = 0; i < 300; ++i) events.publish("container", "start", std::to_string(i), {});
  asio::io_context io;
  std::vector<std::unique_ptr<DockerEvents::Stream>> open;
  for (std::size_t i = 0; i < DockerEvents::stream_limit; ++i) {
    open.push_back(events.open(io.get_executor()));
    ASSERT_NE(open.back(), nullptr);
  }
  // With stream_limit streams open, opening one more gives nullptr instead of a stream.
  EXPECT_EQ(events.open(io.get_executor()), nullptr);
  const auto& retained = open.front()->retained();
  ASSERT_EQ(retained.size(), 256u);
  EXPECT_EQ(parsed(retained.front())["id"], "44");
  const json latest = parsed(retained.back());
  EXPECT_EQ(latest["Actor"]["ID"], "299");
  EXPECT_EQ(latest["status"], "start");
  EXPECT_EQ(latest["scope"], "local");
  // Each event is one JSON object ended by a newline, ready to be written to a stream as it is.
  EXPECT_TRUE(retained.back()->ends_with("}\n"));
  // A stream that closes makes room for another.
  open.pop_back();
  EXPECT_NE(events.open(io.get_executor()), nullptr);
}

// Events carry their container's labels: what the history keeps is bounded by bytes as well, and
// the latest event is kept whatever its size.
TEST(DockerEvents, HistoryIsBoundedByBytes) {
  DockerEvents events;
  std::map<std::string, std::string> labels;
  // Each event carries 100 labels of 10,000 bytes, about a megabyte per event, so the byte bound
  // drops older events long before the count bound would.
  for (int i = 0; i < 100; ++i) labels["label." + std::to_string(i)] = std::string(10'000, 'v');
  for (int i = 0; i < 12; ++i) events.publish("container", "destroy", std::to_string(i), labels);
  asio::io_context io;
  const auto stream = events.open(io.get_executor());
  const auto& retained = stream->retained();
  std::size_t bytes = 0;
  for (const auto& event : retained) bytes += event->size();
  EXPECT_LE(bytes, DockerEvents::history_byte_limit);
  ASSERT_FALSE(retained.empty());
  EXPECT_LT(retained.size(), 12u);
  EXPECT_EQ(parsed(retained.back())["id"], "11");

  DockerEvents single;
  // This one label alone exceeds the whole byte limit, yet the event is still kept as the only
  // entry.
  labels["huge"] = std::string(DockerEvents::history_byte_limit, 'x');
  single.publish("container", "create", "big", labels);
  const auto only = single.open(io.get_executor());
  const auto& kept = only->retained();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(parsed(kept.front())["id"], "big");
}

TEST(DockerEvents, AStreamThatFalls64EventsBehindIsDroppedAndTheOthersGoOn) {
  DockerEvents events;
  asio::io_context io;
  // `slow` never reads, so every event published queues on it until it falls too far behind.
  auto slow = events.open(io.get_executor());
  auto reader = events.open(io.get_executor());
  std::vector<json> received;
  auto read = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 70; ++i) {
      events.publish("container", "die", "c" + std::to_string(i), {{"exitCode", "0"}});
      // The reader takes each event right after it is published, so it never falls behind.
      auto event = co_await reader->next();
      received.push_back(parsed(*event));
    }
    // The slow one was closed on the 65th event: its stream ends.
    EXPECT_FALSE(co_await slow->next());
  };
  // use_future carries an exception out of the coroutine; done.get() rethrows it in the test
  // thread.
  auto done = asio::co_spawn(io, read(), asio::use_future);
  io.run();
  done.get();
  ASSERT_EQ(received.size(), 70u);
  EXPECT_EQ(received.back()["Actor"]["Attributes"]["exitCode"], "0");
}

TEST(DockerEventQuery, WindowsAndFilters) {
  const json event{
      {"Type", "container"},
      {"Action", "die"},
      {"Actor", {{"ID", "abc123"}, {"Attributes", {{"name", "web"}, {"tier", "front"}}}}},
      {"timeNano", 1'700'000'000'500'000'000}};
  struct Case {
    std::string since, until, filters;
    bool matches;
  };
  // A container filter matches an ID prefix ("abc") or the name ("web"), but not an inner part of
  // the ID ("bc"). A label filter matches "key=value" or the key alone.
  const std::vector<Case> cases{
      {"", "", "", true},
      {"1700000000", "1700000001", "", true},
      {"1700000000.6", "", "", false},
      {"", "1700000000.4", "", false},
      {"", "", R"({"type":["container"],"event":["die","stop"]})", true},
      {"", "", R"({"type":{"image":true}})", false},  // the form Docker clients send
      {"", "", R"({"container":["abc"]})", true},
      {"", "", R"({"container":["web"]})", true},
      {"", "", R"({"container":["bc"]})", false},
      {"", "", R"({"label":["tier=front","tier"]})", true},
      {"", "", R"({"label":["tier=back"]})", false},
  };
  for (const auto& c : cases) {
    auto query = parse_event_query(c.since, c.until, c.filters);
    ASSERT_TRUE(query) << c.filters << query.error().message();
    EXPECT_EQ(query->matches(event), c.matches) << c.since << " " << c.until << " " << c.filters;
  }
  // A filter's values must be a list of strings or an object of names; a bare string or a number
  // is refused.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refusals{
      {"yesterday", "", "", "invalid since time"},
      {"", "1.2.3", "", "invalid until time"},
      {"", "", "{", "invalid filters JSON"},
      {"", "", R"({"type":"container"})", "invalid filter values"},
      {"", "", R"({"type":[1]})", "invalid filter values"},
      {"", "", R"({"image":["x"]})", "unsupported filter \"image\""},
  };
  for (const auto& [since, until, filters, message] : refusals) {
    auto query = parse_event_query(since, until, filters);
    ASSERT_FALSE(query) << message;
    EXPECT_EQ(query.error().message(), message);
  }
}

}  // namespace
}  // namespace tarnel::agent::docker
