/*
 * Runs a build as a contained buildah process whose standard output and error are piped. Both
 * pipes are relayed concurrently into the caller's BuildOutput, while the last bytes of error
 * output are kept. After both pipes close, the exit status is collected and paired with buildah's
 * final "Error: " text.
 */
#include "guest-agent/builds/build_run.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/process.hpp"

namespace tarnel::agent::builds {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

// Enough of the end of buildah's error output to hold its last line.
constexpr std::size_t kept_error_bytes = 4096;

// Each piece is awaited in `output` before the next read, so a slow consumer slows the reading.
// Any data that arrives with an error, including end of file, is still passed on before the relay
// ends.
asio::awaitable<void> relay(stream_descriptor& pipe, BuildOutput output, std::string* tail) {
  std::array<char, 16384> chunk{};
  for (;;) {
    auto [error, size] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (size > 0) {
      const std::string_view piece(chunk.data(), size);
      if (tail != nullptr) {
        *tail += piece;
        // Trims from the front so only the last 4096 bytes remain.
        if (tail->size() > kept_error_bytes) tail->erase(0, tail->size() - kept_error_bytes);
      }
      co_await output(piece);
    }
    if (error) co_return;
  }
}

std::string complaint_in(std::string tail) {
  // Strips trailing whitespace first; an all-whitespace tail becomes empty, since npos + 1 is 0.
  tail.erase(tail.find_last_not_of("\n\r ") + 1);
  const auto start = tail.rfind("\nError: ");
  // Takes everything after the last "\nError: ", whose 8 characters are skipped. For example,
  // "x\nError: building at STEP 2: exit status 3\n" gives "building at STEP 2: exit status 3".
  if (start != tail.npos) return tail.substr(start + 8);
  return tail.starts_with("Error: ") ? tail.substr(7) : std::string();
}

}  // namespace

asio::awaitable<common::Result<BuildEnd>> run_build(const BuildahStore& store,
                                                    std::vector<std::string> arguments,
                                                    std::filesystem::path scratch,
                                                    BuildOutput output) {
  common::SpawnOptions options;
  options.argv = store.contained_command(arguments);
  // buildah stages layers in TMPDIR: the build's own directory, removed with it.
  options.env = {"TMPDIR=" + scratch.string()};
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = common::Child::spawn(co_await asio::this_coro::executor, options);
  if (!child) co_return std::unexpected(child.error());
  std::string error_tail;
  // Waits until both pipes have ended, so all output has been delivered before the exit status is
  // read.
  co_await (relay(child->stdout_pipe(), output, nullptr) &&
            relay(child->stderr_pipe(), output, &error_tail));
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error());
  // A nonzero exit is not an error here; the caller decides from the status and complaint.
  co_return BuildEnd{*status, complaint_in(std::move(error_tail))};
}

}  // namespace tarnel::agent::builds
