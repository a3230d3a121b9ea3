/*
 * Starts the guest agent. It sets up logging, ignores SIGPIPE and raises the descriptor limit,
 * parses the command line, requires root, and prepares the socket path. It then opens the Engine
 * on a single-threaded io_context with an eight-thread worker pool, and builds the container
 * runtime, runtime sessions, RPC method table and HTTP server over it. serve_until_signalled runs
 * reconciliation and the server until SIGINT or SIGTERM, then shuts down in a fixed order. run
 * returns 1 when a setup step fails or the serving coroutine throws, and 0 otherwise.
 */
#include "guest-agent/app.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>

#include "common/blocking.hpp"
#include "common/deadline.hpp"
#include "common/descriptor_limit.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "guest-agent/command_line.hpp"
#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/containers/reconciliation.hpp"
#include "guest-agent/containers/runtime_sessions.hpp"
#include "guest-agent/docker/docker_events.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/http/server.hpp"
#include "guest-agent/http/socket_file.hpp"
#include "guest-agent/images/transfer_memory.hpp"
#include "guest-agent/methods/builder_log.hpp"
#include "guest-agent/methods/containers.hpp"
#include "guest-agent/methods/images.hpp"
#include "guest-agent/methods/networks.hpp"
#include "guest-agent/methods/runtime_info.hpp"
#include "guest-agent/methods/volumes.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace log = common::log;

constexpr std::string_view target = "tarnel_agent";
// Everything that shutting down involves happens within this time.
constexpr auto shutdown_limit = std::chrono::seconds(30);
// Of which stopping the containers takes at most this much.
constexpr auto container_shutdown_limit = std::chrono::seconds(20);
// Blocking containerd calls and CNI plugins run here, one call at a time.
constexpr int worker_threads = 8;

// Logs the error and returns 1, so callers can return its result directly as the exit status.
int fatal(std::string_view message, const common::Error& error) {
  log::error(target, message, {{"error", error.message()}});
  return 1;
}

// Stops every container under the runtime lock, within its own time limit.
asio::awaitable<void> shut_runtime_down(Engine& engine, ContainerRuntime& runtime) {
  auto work = [&]() -> asio::awaitable<bool> {
    // The guard lives in a shared_ptr captured by the worker lambda. The engine lock therefore
    // stays held as long as that lambda exists, even if the deadline stops waiting first.
    auto guard = std::make_shared<common::AsyncMutex::Guard>(co_await engine.lock().lock());
    auto stop_all = [&runtime, guard] {
      runtime.shutdown();
      return true;
    };
    co_return co_await common::on_workers(engine.workers(), std::move(stop_all));
  };
  if (!co_await common::with_deadline(work(), container_shutdown_limit)) {
    log::error(target, "container shutdown: containers did not stop within 20 seconds");
  }
}

// Serves until SIGINT or SIGTERM, then shuts down within the time limit.
asio::awaitable<void> serve_until_signalled(HttpServer& server, Engine& engine,
                                            ContainerRuntime& runtime, RuntimeSessions& sessions,
                                            const std::filesystem::path& socket) {
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto background =
      common::Task::spawn(executor, "container reconciliation", reconcile_forever(engine, runtime));
  auto accepting = common::Task::spawn(executor, "accept agent connections", server.serve());
  log::info(target, "Tarnel guest agent ready");

  // Waits for the first SIGINT or SIGTERM, and its number is logged.
  const int signal = co_await signals.async_wait(asio::use_awaitable);
  log::info(target, "Tarnel guest agent stopping", {{"signal", std::to_string(signal)}});
  const auto stopping_since = std::chrono::steady_clock::now();
  // Shutdown runs in a fixed order: reconciliation, containers, server, sessions, trimmer, then
  // the socket file.
  co_await background.stop();
  co_await shut_runtime_down(engine, runtime);
  // The deadline is measured from the signal, so time spent stopping reconciliation and containers
  // comes out of the 30 seconds. If the containers took their full 20, the server has at most 10
  // left.
  co_await server.shutdown(stopping_since + shutdown_limit);
  co_await sessions.stop();
  // After the server, since a request that ended during its shutdown may have asked for one.
  engine.trimmer().stop();
  std::error_code ignored;
  // Errors are ignored, so a socket file that is already gone does not fail the shutdown.
  std::filesystem::remove(socket, ignored);
  log::info(target, "Tarnel guest agent stopped");
}

}  // namespace

int run(int argc, char** argv) {
  log::install();
  // A container's input pipe whose reader has gone fails the write instead of ending the agent.
  std::signal(SIGPIPE, SIG_IGN);
  common::raise_descriptor_limit();
  auto parsed = parse_command_line(argc, argv);
  // An int result is an exit status decided while parsing, and it is returned before anything
  // starts.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<AgentOptions>(parsed);

  if (::geteuid() != 0) {
    log::error(target, "guest agent requires root");
    return 1;
  }
  images::keep_transfer_memory();
  if (auto prepared = prepare_socket_path(options.socket); !prepared) {
    log::error(target, prepared.error().message(), {{"path", options.socket.string()}});
    return 1;
  }

  // With concurrency hint 1, every coroutine runs on the thread calling io.run(), while blocking
  // calls go to the worker pool.
  asio::io_context io(1);
  asio::thread_pool workers(worker_threads);
  auto engine =
      Engine::open(io.get_executor(), workers.get_executor(), options.containerd, options.root);
  if (!engine) return fatal("starting the container runtime failed", engine.error());

  RuntimeSettings settings{options.root,
                           options.cni_dir,
                           options.cni_state,
                           "/run/netns",
                           {options.shares_config, options.shares_mount, options.shares_fstype}};
  ContainerRuntime runtime(io.get_executor(), (*engine)->containerd(), (*engine)->workers(),
                           (*engine)->volumes(), (*engine)->networks(), (*engine)->boot_id(),
                           std::move(settings));
  RuntimeSessions sessions(**engine, runtime);

  // Methods are registered with the engine's lock, the same lock shut_runtime_down takes before
  // stopping the containers.
  MethodTable methods((*engine)->lock());
  add_runtime_info(methods, **engine);
  add_builder_log(methods);
  add_volume_methods(methods, **engine, runtime);
  add_network_methods(methods, **engine, runtime);
  add_image_methods(methods, **engine);
  add_container_methods(methods, **engine, runtime);

  auto acceptor = listen_private(io.get_executor(), options.socket);
  if (!acceptor) return fatal("listening failed", acceptor.error());
  // Container exits and health changes reach Docker clients as events.
  auto docker_events = std::make_shared<docker::DockerEvents>();
  runtime.set_event_sink(docker_events);
  HttpServer server(std::move(*acceptor), methods, &sessions, docker_events, engine->get());

  int status = 0;
  // The handler runs when the serving coroutine ends. An escaping exception sets the exit status
  // to 1, and only std::exception messages are logged.
  asio::co_spawn(io, serve_until_signalled(server, **engine, runtime, sessions, options.socket),
                 [&status](std::exception_ptr failure) {
                   if (!failure) return;
                   status = 1;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& exception) {
                     log::error(target, "guest agent failed", {{"error", exception.what()}});
                   }
                 });
  // io.run() returns once the context has no work left. workers.join then waits for the pool's
  // threads to finish before the status is returned.
  io.run();
  workers.join();
  return status;
}

}  // namespace tarnel::agent
