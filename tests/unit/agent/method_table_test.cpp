/*
 * Tests the MethodTable that dispatches calls by method name. Handlers are registered under exact
 * names or under prefixes. Locked methods run one at a time through the shared AsyncMutex, while
 * other methods run at once. In-process methods can be reached only through call_in_process, and
 * registering a name missing from the method catalogue ends the process. Coroutines are spawned on
 * one io_context and advanced with poll or run, so the order of events can be checked without real
 * threads.
 */
#include "guest-agent/rpc/method_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;
using ::testing::UnorderedElementsAre;

// Discards stdout and stderr output so the handlers under test need no stream.
class NoOutput final : public Output {
 public:
  asio::awaitable<Result<void>> out(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> err(std::string) override { co_return Result<void>{}; }
};

class MethodTableTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  common::AsyncMutex lock_{io_.get_executor()};
  MethodTable table_{lock_};
  NoOutput output_;
  // Left as null; every call in these tests passes it as params.
  const json params_;
};

// The lock flag comes from the method catalogue: volume methods and container changes are
// locked there, image listing is not.
TEST_F(MethodTableTest, LockedMethodsRunOneAtATimeAndOthersRunAlongside) {
  // A timer set to the largest time point never fires on its own, so it holds container.kill open
  // until gate.cancel.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  std::vector<std::string> trace;
  table_.add("container.kill", [&](const MethodCall&) -> asio::awaitable<Result<json>> {
    trace.push_back("container.kill begins");
    // as_tuple turns the cancellation into a value instead of an exception, so the handler goes on
    // to its end.
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    trace.push_back("container.kill ends");
    co_return json(1);
  });
  for (const char* name : {"volume.create", "image.list"}) {
    table_.add(name, [&trace, name](const MethodCall&) -> asio::awaitable<Result<json>> {
      trace.push_back(name);
      co_return json(2);
    });
  }

  // volume.create is spawned after container.kill, so it waits for the lock, while image.list
  // needs no lock.
  for (const char* name : {"container.kill", "volume.create", "image.list"}) {
    asio::co_spawn(
        io_,
        [this, name]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await table_.call(MethodCall{name, params_, output_}));
        },
        asio::detached);
  }
  // poll runs only work that is ready: container.kill is waiting on the gate and volume.create on
  // the lock, so only the kill's start and image.list are traced.
  io_.poll();
  EXPECT_THAT(trace, UnorderedElementsAre("container.kill begins", "image.list"));
  gate.cancel();
  // Cancelling the gate lets container.kill finish and release the lock, and only then does
  // volume.create run.
  io_.poll();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[2], "container.kill ends");
  EXPECT_EQ(trace[3], "volume.create");
}

TEST_F(MethodTableTest, PrefixesCatchTheirNamespaceAndAnythingElseIsUnknown) {
  table_.add_prefix("network.", [](const MethodCall& call) -> asio::awaitable<Result<json>> {
    co_return json(std::string(call.method));
  });
  // Each call runs io_ until the spawned call finishes; restart is needed because the previous run
  // left io_ stopped.
  auto call = [&](const char* name) {
    auto result =
        asio::co_spawn(io_, table_.call(MethodCall{name, params_, output_}), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  };
  EXPECT_EQ(*call("network.anything"), "network.anything");
  // container.list has no handler here, a bare network lacks the prefix's dot, and the other two
  // match nothing, so each is reported as unknown by name.
  for (const char* name : {"container.list", "network", "nodot", ""}) {
    auto unknown = call(name);
    ASSERT_FALSE(unknown) << name;
    EXPECT_EQ(unknown.error().message(), "unknown method " + std::string(name));
  }
}

// The agent's adapters reach its in-process methods and the catalogue's; what /rpc calls
// reaches only the catalogue's.
TEST_F(MethodTableTest, InProcessMethodsAreOutOfReachOfOrdinaryCalls) {
  auto named = [](const MethodCall& call) -> asio::awaitable<Result<json>> {
    co_return json(std::string(call.method));
  };
  table_.add_in_process("container.everything", false, named);
  table_.add("image.list", named);
  auto call = [&](bool in_process, const char* name) {
    const MethodCall method{name, params_, output_};
    auto result = asio::co_spawn(
        io_, in_process ? table_.call_in_process(method) : table_.call(method), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  };
  EXPECT_EQ(*call(true, "container.everything"), "container.everything");
  EXPECT_EQ(*call(true, "image.list"), "image.list");
  EXPECT_EQ(*call(false, "image.list"), "image.list");
  // To an ordinary call, an in-process method looks unknown, with the same message as a name that
  // was never registered.
  auto unreachable = call(false, "container.everything");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "unknown method container.everything");
}

// A handler for a name the catalogue lacks is a fault in the agent: it must not start with a
// method whose lock nobody decided.
TEST_F(MethodTableTest, AMethodMissingFromTheCatalogueStopsTheAgent) {
  auto handler = [](const MethodCall&) -> asio::awaitable<Result<json>> { co_return json(); };
  // EXPECT_DEATH runs the registration in a child process and matches the fatal message on its
  // stderr; prefixes are checked against the catalogue as well.
  EXPECT_DEATH(table_.add("container.teleport", handler),
               "method container.teleport is missing from the method catalogue");
  EXPECT_DEATH(table_.add_prefix("builder.", handler),
               "method builder. is missing from the method catalogue");
}

}  // namespace
}  // namespace tarnel::agent
