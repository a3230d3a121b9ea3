/*
 * Entry point of the daemon. It ignores SIGPIPE, raises the descriptor limit and starts a thread
 * pool that runs one I/O context. It then parses the command line, installs logging, runs the
 * chosen command as a coroutine on the pool and blocks until that command yields its result. The
 * dispatch resolves the VM root once and hands it to whichever command was parsed. An error result
 * is printed to standard error and becomes exit status 1.
 */
#include "daemon/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "api/metrics.hpp"
#include "api/vm_root.hpp"
#include "common/descriptor_limit.hpp"
#include "common/log.hpp"
#include "daemon/command_line.hpp"
#include "daemon/runner/foreground_runner.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon {
namespace asio = boost::asio;
namespace log = common::log;

namespace {

// The daemon's I/O context and the worker threads that run it: joined when the pool goes away.
class ThreadPool {
 public:
  // The work guard keeps run() from returning while no handlers are queued, so the threads wait
  // instead of exiting. At least two threads start even when hardware_concurrency reports 0 or 1.
  ThreadPool() : work_(asio::make_work_guard(io_)) {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Releasing the guard and stopping the context make each run() return, so the joins can finish.
  ~ThreadPool() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

common::Result<std::filesystem::path> resolve_vm_root(
    const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  return api::default_vm_root();
}

asio::awaitable<common::Result<void>> show_metrics(const std::filesystem::path& vm_root) {
  auto metrics = co_await api::query_metrics(vm_root);
  if (!metrics) co_return std::unexpected(metrics.error());
  std::cout << api::encode(*metrics, 2) << '\n' << std::flush;
  co_return common::Result<void>();
}

asio::awaitable<common::Result<void>> run_vm(const std::filesystem::path& vm_root,
                                             const std::string& name) {
  VmStore store(vm_root);
  // The VM's lock lives in this frame, so it is held until the foreground run returns.
  auto lock = store.acquire(name);
  if (!lock) co_return std::unexpected(lock.error());
  co_return co_await runner::run_in_foreground(store, name, false);
}

asio::awaitable<common::Result<void>> execute(const ParsedCommandLine& command_line) {
  if (std::holds_alternative<ServeCommand>(command_line.command)) {
    log::info("tarneld", "Tarnel daemon starting", {{"version", std::string(version)}});
  }
  auto vm_root = resolve_vm_root(command_line.vm_root);
  if (!vm_root) co_return std::unexpected(vm_root.error());

  // Every command gets the resolved root. Create and configure are plain calls, so their results
  // are returned without suspending.
  struct Dispatch {
    const std::filesystem::path& vm_root;
    asio::awaitable<common::Result<void>> operator()(ServeCommand command) const {
      command.args.vm_root = vm_root;
      auto served = co_await serve(std::move(command.args));
      if (served) log::info("tarneld", "Tarnel daemon stopped; managed VM is shut down");
      co_return served;
    }
    asio::awaitable<common::Result<void>> operator()(VmMetricsCommand) const {
      co_return co_await show_metrics(vm_root);
    }
    asio::awaitable<common::Result<void>> operator()(VmRunCommand command) const {
      co_return co_await run_vm(vm_root, command.name);
    }
    asio::awaitable<common::Result<void>> operator()(VmCreateCommand command) const {
      command.args.vm_root = vm_root;
      co_return create_vm(command.args);
    }
    asio::awaitable<common::Result<void>> operator()(VmConfigureCommand command) const {
      command.args.vm_root = vm_root;
      co_return configure_vm(command.args);
    }
  };
  co_return co_await std::visit(Dispatch{*vm_root}, command_line.command);
}

}  // namespace

int run(int argc, char** argv) {
  // A peer that goes away mid-write (a client, an ssh child) is an error value on that one
  // connection, never the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  common::raise_descriptor_limit();
  std::optional<ThreadPool> pool;
  try {
    // Building the pool starts its threads. A failure here ends the process before any argument is
    // parsed.
    pool.emplace();
  } catch (const std::exception&) {
    std::cerr << "Failed building the Runtime\n";
    std::abort();
  }

  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
  if (!log::install()) {
    std::cerr << "Unable to install global subscriber\n";
    std::abort();
  }

  // The calling thread blocks on the future while pool threads run the command. get() rethrows any
  // exception that escapes the coroutine.
  auto outcome =
      asio::co_spawn(pool->io(), execute(std::get<ParsedCommandLine>(parsed)), asio::use_future)
          .get();
  if (!outcome) {
    // Standard output is flushed first, so the error line comes after any output already written.
    std::cout << std::flush;
    std::cerr << "Error: " << outcome.error().diagnostic() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace tarnel::daemon
