#include "daemon/runner/foreground_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "daemon/provision/guest_agent.hpp"
#include "daemon/provision/seed_iso.hpp"
#include "daemon/provision/shares.hpp"
#include "daemon/runner/platform_words.hpp"
#include "daemon/runner/reporter.hpp"
#include "daemon/runner/vm_watch.hpp"
#include "virtualization/virtual_machine.hpp"

namespace tarnel::daemon::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The bridge's calls block: the sandbox backend formats the disk, sets up links and rules and
// waits for loop devices and cgroups as it starts and releases the VM. They run one at a time
// on a thread of their own, the daemon's side of the bridge's serial queue, so that the I/O
// threads go on serving sockets meanwhile.
using BridgeThread = asio::thread_pool;

// Starts the VM and wakes the watch at every poll and at the first stop signal, until the VM
// has stopped. Runs on a strand of its own: the signal's handler and the loop share the flag
// and the timer. A signal is never lost between two waits, as the handler stays armed across
// them; after the first one the signals stay caught and change nothing.
asio::awaitable<common::Result<void>> watch_until_stopped(vz::VirtualMachine& vm, VmWatch& watch,
                                                          const BridgeThread::executor_type& bridge,
                                                          const fs::path& serial_log,
                                                          const std::string& name,
                                                          std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  for (int number : {SIGINT, SIGTERM}) {
    boost::system::error_code error;
    signals.add(number, error);
    if (error) {
      co_return std::unexpected(
          common::Error(std::error_code(error.value(), std::system_category())));
    }
  }
  asio::steady_timer timer(executor);
  bool signalled = false;
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;  // the set went away with this frame
    signalled = true;
    timer.cancel();
  });

  auto start = [&vm] {
    vm.start();
    return true;
  };
  co_await common::on_workers(bridge, std::move(start));
  common::log::info(log_target(), "VM starting",
                    {{"vm", name}, {"serial_log", serial_log.string()}});
  auto next_poll = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_poll);
    auto [interrupted] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!interrupted) next_poll = std::max(next_poll + period, std::chrono::steady_clock::now());
    auto step = [&watch, signal = std::exchange(signalled, false)] {
      return watch.step(signal, Moment::now());
    };
    auto stopped = co_await common::on_workers(bridge, std::move(step));
    if (!stopped) co_return std::unexpected(stopped.error());
    if (*stopped) co_return common::Result<void>();
  }
}

}  // namespace

asio::awaitable<common::Result<void>> run_in_foreground(const VmStore& store, std::string name,
                                                        bool host_services, RunnerTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  auto listed = store.directory(name);
  if (!listed) co_return std::unexpected(listed.error());
  std::error_code error;
  const fs::path directory = fs::canonical(*listed, error);
  if (error) co_return std::unexpected(common::Error("resolving " + listed->string(), error));
  auto config = store.load(name);
  if (!config) co_return std::unexpected(config.error());

  auto shares = shares::stage(store.root(), directory);
  if (!shares) co_return std::unexpected(shares.error());
  const std::string shares_json = shares::staged_document(*shares, store.root());
  if (auto staged = guest_agent::stage(directory / "seed"); !staged) {
    co_return std::unexpected(staged.error());
  }
  if (auto iso = co_await ensure_seed_iso(directory); !iso) co_return std::unexpected(iso.error());

  // Declared before the VM: the services outlive it, so that they are dropped only once the VM
  // is gone.
  std::optional<Reporter> reporter;
  if (host_services) {
    auto made = Reporter::create(executor, store.root(), directory, *config, *shares);
    if (!made) co_return std::unexpected(made.error());
    reporter.emplace(std::move(*made));
  }
  auto vm = vz::VirtualMachine::create(directory, config->cpus, config->memory_bytes(),
                                       config->mac_address, shares_json);
  if (!vm) co_return std::unexpected(vm.error());

  VmWatch watch(*vm, name, reporter ? &*reporter : nullptr, timing.grace);
  // Declared after the VM and the watch: leaving this scope joins the thread, with any call
  // still running on it, before they go.
  BridgeThread bridge(1);
  const auto bridge_calls = bridge.get_executor();
  auto watched = co_await asio::co_spawn(
      asio::make_strand(executor),
      watch_until_stopped(*vm, watch, bridge_calls, directory / "serial.log", name,
                          timing.poll_period),
      asio::use_awaitable);
  auto destroy = [&vm] {
    vm->destroy();
    return true;
  };
  co_await common::on_workers(bridge_calls, std::move(destroy));
  reporter.reset();
  co_return watched;
}

}  // namespace tarnel::daemon::runner
