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

#include "common/log.hpp"
#include "common/task.hpp"
#include "guest-agent/command_line.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/http/server.hpp"
#include "guest-agent/http/socket_file.hpp"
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
// Blocking containerd calls run here.
constexpr int worker_threads = 4;

int fatal(std::string_view message, const common::Error& error) {
  log::error(target, message, {{"error", error.message()}});
  return 1;
}

// Serves until SIGINT or SIGTERM, then shuts down within the time limit.
asio::awaitable<void> serve_until_signalled(HttpServer& server, Engine& engine,
                                            const std::filesystem::path& socket) {
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto accepting = common::Task::spawn(executor, "accept agent connections", server.serve());
  log::info(target, "Tarnel guest agent ready");

  const int signal = co_await signals.async_wait(asio::use_awaitable);
  log::info(target, "Tarnel guest agent stopping", {{"signal", std::to_string(signal)}});
  co_await server.shutdown(std::chrono::steady_clock::now() + shutdown_limit);
  // After the server, since a request that ended during its shutdown may have asked for one.
  engine.trimmer().stop();
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);
  log::info(target, "Tarnel guest agent stopped");
}

}  // namespace

int run(int argc, char** argv) {
  log::install();
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<AgentOptions>(parsed);

  if (::geteuid() != 0) {
    log::error(target, "guest agent requires root");
    return 1;
  }
  if (auto prepared = prepare_socket_path(options.socket); !prepared) {
    log::error(target, prepared.error().message(), {{"path", options.socket.string()}});
    return 1;
  }

  asio::io_context io(1);
  asio::thread_pool workers(worker_threads);
  auto engine =
      Engine::open(io.get_executor(), workers.get_executor(), options.containerd, options.root);
  if (!engine) return fatal("starting the container runtime failed", engine.error());

  MethodTable methods((*engine)->lock());
  add_runtime_info(methods, **engine);
  add_volume_methods(methods, **engine);
  add_network_methods(methods, **engine);
  add_image_methods(methods, **engine);

  auto acceptor = listen_private(io.get_executor(), options.socket);
  if (!acceptor) return fatal("listening failed", acceptor.error());
  HttpServer server(std::move(*acceptor), methods);

  int status = 0;
  asio::co_spawn(io, serve_until_signalled(server, **engine, options.socket),
                 [&status](std::exception_ptr failure) {
                   if (!failure) return;
                   status = 1;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& exception) {
                     log::error(target, "guest agent failed", {{"error", exception.what()}});
                   }
                 });
  io.run();
  workers.join();
  return status;
}

}  // namespace tarnel::agent
