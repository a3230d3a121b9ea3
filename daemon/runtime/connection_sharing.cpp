#include "daemon/runtime/connection_sharing.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/process.hpp"
#include "daemon/runtime/control_socket.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;
using asio::ip::address_v4;
using namespace std::chrono_literals;

namespace {

// How often a running master is checked: a master that hangs holds up new calls at most this
// long before it is replaced, after which they connect by themselves.
constexpr auto check_interval = 2s;
constexpr auto check_limit = 1s;
constexpr auto start_limit = 10s;
constexpr auto start_poll = 50ms;
// After a master could not be started (guest not up yet, key refused), before trying again.
constexpr auto retry_delay = 5s;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<std::filesystem::path> ConnectionSharing::control_path(address_v4 guest) const {
  std::lock_guard lock(mutex_);
  if (!master_ || master_->guest != guest) return std::nullopt;
  return master_->path;
}

void ConnectionSharing::publish(std::optional<Master> master) {
  std::lock_guard lock(mutex_);
  master_ = std::move(master);
}

struct MasterKeeper {
  // A master in use: named to calls while this lives.
  struct Publication {
    Publication(ConnectionSharing& sharing, ConnectionSharing::Master master) : sharing(sharing) {
      path = master.path;
      sharing.publish(std::move(master));
    }
    ~Publication() {
      sharing.publish(std::nullopt);
      ::unlink(path.c_str());
    }
    ConnectionSharing& sharing;
    std::filesystem::path path;
  };

  // Answers when the master process behind `path` does, within the check's limit.
  static asio::awaitable<bool> answers(const std::vector<std::string>& check) {
    auto done = co_await common::run_program(check, check_limit);
    co_return done && done->status == 0;
  }

  // Serves calls to `guest` with one master until it fails or the address moves on.
  static asio::awaitable<void> run_master(std::shared_ptr<Runtime> runtime, address_v4 guest) {
    const auto directory = control_socket_directory("/tmp");
    if (!directory) {
      co_await sleep_for(retry_delay);
      co_return;
    }
    const auto path = control_socket(*directory, runtime->root(), guest);
    ::unlink(path.c_str());
    common::SpawnOptions master;
    master.argv = runtime->ssh_options();
    for (const auto* option :
         {"-M", "-N", "-o", "ControlPersist=no", "-o", "ControlMaster=yes", "-S"}) {
      master.argv.emplace_back(option);
    }
    master.argv.push_back(path.string());
    master.argv.push_back("alpine@" + guest.to_string());
    // What it may say on failure stays with it: the calls report their own failures.
    master.pipe_stdout = master.pipe_stderr = true;
    const std::vector<std::string> check = {
        "/usr/bin/ssh", "-F", "/dev/null", "-S",
        path.string(),  "-O", "check",     "alpine@" + guest.to_string()};
    auto child = common::Child::spawn(runtime->executor(), master);
    bool ready = false;
    for (auto waited = 0ms; child && !ready && waited < start_limit; waited += start_poll) {
      co_await sleep_for(start_poll);
      ready = ::access(path.c_str(), F_OK) == 0 && co_await answers(check);
    }
    if (!ready) {
      // Dropping the process ends it; calls meanwhile log in by themselves.
      child = common::fail("not started");
      ::unlink(path.c_str());
      co_await sleep_for(retry_delay);
      co_return;
    }
    // Calls stop using it before it goes, however this ends; calls still on it end with it.
    Publication published(runtime->connection_sharing(), {guest, path});
    for (;;) {
      co_await sleep_for(check_interval);
      const auto current = runtime->address();
      if (!current || *current != guest || !co_await answers(check)) break;
    }
  }

  static asio::awaitable<void> loop(std::weak_ptr<Runtime> runtime) {
    for (;;) {
      auto held = runtime.lock();
      if (!held) co_return;
      const auto guest = held->address();
      if (!guest) {
        held.reset();
        co_await sleep_for(1s);
        continue;
      }
      co_await run_master(std::move(held), *guest);
    }
  }
};

common::Task ConnectionSharing::keep(const std::shared_ptr<Runtime>& runtime) {
  // The task holds the runtime only while it works on a master, so the runtime's owners
  // decide when it goes.
  return common::Task::spawn(runtime->executor(), "keep the SSH connection to the guest",
                             MasterKeeper::loop(runtime));
}

}  // namespace tarnel::daemon
