/*
 * Runs `image build` in stages: it resolves the context directory, turns the options into Docker
 * CLI arguments, prepares the builder, then spawns docker with stdout discarded and stderr piped.
 * Progress read from the pipe is relayed chunk by chunk until end of file, either raw to standard
 * error or as JSON "stderr" events. Only then is the exit status collected, and a nonzero exit or
 * a signal becomes an error naming how the process ended. The whole build is wrapped by
 * interruptible.
 */
#include "cli/image_build.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <string>
#include <utility>

#include "api/build.hpp"
#include "cli/builder_setup.hpp"
#include "cli/console.hpp"
#include "cli/docker_start.hpp"
#include "cli/interruptible.hpp"
#include "cli/result_rendering.hpp"
#include "common/utf8.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;

namespace {

// Read size for one progress chunk; output is relayed as it arrives, not line by line.
constexpr std::size_t progress_chunk = 16384;

std::string signal_name(int signal) {
  // Signals not listed get no name, and describe_end then shows only the number.
  static const std::pair<int, const char*> names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGSYS, "SIGSYS"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}};
  for (const auto& [number, name] : names) {
    if (number == signal) return name;
  }
  return "";
}

// "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when a core was written.
std::string describe_end(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  const int signal = WTERMSIG(wait_status);
  std::string text = "signal: " + std::to_string(signal);
  if (const auto name = signal_name(signal); !name.empty()) text += " (" + name + ")";
  // A process killed by signal 11 that wrote a core gives "signal: 11 (SIGSEGV) (core dumped)".
  if (WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

common::Result<void> relay_progress(const Invocation& invocation, std::string_view chunk) {
  if (!invocation.json) return write_stderr(chunk);
  // utf8_lossy lets arbitrary progress bytes fit in a JSON string.
  return write_stdout(json_line({{"data", common::utf8_lossy(chunk)}, {"type", "stderr"}}));
}

// The context as the builder sees it: absolute, with symbolic links resolved.
common::Result<std::filesystem::path> build_context(const std::string& context) {
  std::error_code error;
  // canonical fails on a missing path, so a nonexistent context is reported here.
  auto canonical = std::filesystem::canonical(context, error);
  if (error) return common::fail("Build context: " + error.message());
  if (!std::filesystem::is_directory(canonical, error))
    return common::fail("Build context must be a local directory");
  // A path that is not UTF-8 is refused here, which lets later code join it and send it as text.
  if (!common::is_valid_utf8(canonical.native())) return common::fail("Build context is not UTF-8");
  return canonical;
}

asio::awaitable<common::Result<int>> build(Invocation invocation, ImageBuildOptions options) {
  auto context = build_context(options.context);
  if (!context) co_return std::unexpected(context.error());
  // The command line takes only UTF-8, so the joined path is UTF-8 as well.
  std::optional<std::string> dockerfile;
  // A relative --file is taken relative to the context, not the current directory; an absolute one
  // replaces the context path.
  if (options.dockerfile) dockerfile = (*context / *options.dockerfile).string();
  const api::BuildOptions build_options{.context = context->string(),
                                        .tags = options.tags,
                                        .build_args = options.build_args,
                                        .dockerfile = dockerfile,
                                        .target = options.target,
                                        .no_cache = options.no_cache};
  auto arguments = build_options.arguments();
  if (!arguments) co_return std::unexpected(arguments.error());
  if (auto ready = co_await set_up_builder(invocation.vm_root); !ready)
    co_return std::unexpected(ready.error());

  auto spawn = api::docker(invocation.vm_root, std::move(*arguments));
  spawn.discard_stdout = true;
  spawn.pipe_stderr = true;
  auto docker = start_docker(co_await asio::this_coro::executor, spawn);
  if (!docker) co_return std::unexpected(docker.error());
  std::array<char, progress_chunk> chunk;
  for (;;) {
    auto [error, count] = co_await docker->stderr_pipe().async_read_some(
        asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive together with an error or end of file are still relayed before the error
    // is checked.
    if (count > 0) {
      if (auto relayed = relay_progress(invocation, {chunk.data(), count}); !relayed)
        co_return std::unexpected(relayed.error());
    }
    if (error == asio::error::eof) break;
    if (error) co_return common::fail(error.message());
  }
  // The process is waited for only after stderr closes, so all progress has been shown before the
  // result.
  auto ended = co_await docker->wait_status();
  if (!ended) co_return std::unexpected(ended.error());
  // The only success is a normal exit with status 0.
  if (!WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0)
    co_return common::fail("Build failed (" + describe_end(*ended) + "); see progress output");
  if (invocation.json) {
    auto shown = write_stdout(json_line({{"data", {{"tags", options.tags}}}, {"type", "result"}}));
    if (!shown) co_return std::unexpected(shown.error());
  }
  co_return 0;
}

}  // namespace

asio::awaitable<common::Result<int>> run_image_build(Invocation invocation,
                                                     ImageBuildOptions options) {
  return interruptible(build(std::move(invocation), std::move(options)),
                       ListenFailure::treat_as_interrupt);
}

}  // namespace tarnel::cli
