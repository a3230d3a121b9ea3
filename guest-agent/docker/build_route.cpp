/*
 * Serves POST /build and POST /build/prune. build_image parses the options, takes a builder permit
 * and makes a scratch directory. build_in then writes the request body to context.tar, unpacks it
 * and reads the Dockerfile. build_and_import provides the base images, runs buildah and imports
 * the image under the requested tags. Failures before the chunked answer opens are plain HTTP
 * replies; after that, BuildProgress writes them as JSON error lines. Each long step races
 * client_gone, and blocking filesystem and store work runs on the engine's worker or importer
 * pools rather than on the I/O thread.
 */
#include "guest-agent/docker/build_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <fstream>
#include <stop_token>

#include "common/blocking.hpp"
#include "common/durable_file.hpp"
#include "guest-agent/builds/base_images.hpp"
#include "guest-agent/builds/build_context.hpp"
#include "guest-agent/builds/build_run.hpp"
#include "guest-agent/builds/result_import.hpp"
#include "guest-agent/docker/architecture.hpp"
#include "guest-agent/docker/build_options.hpp"
#include "guest-agent/docker/image_shapes.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/http/client_gone.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using builds::Builder;
using common::Result;
using nlohmann::json;

// A client that sends nothing of its context for this long is given up.
constexpr auto context_silence_limit = std::chrono::seconds(60);
// Dockerfiles are small; this keeps a hostile one from filling the agent's memory.
constexpr std::uintmax_t max_dockerfile_bytes = 4 * 1024 * 1024;

// build_in replies 413 for too_large and returns without a reply for client_left, which also
// covers a file that could not be opened.
enum class ContextBody { arrived, client_left, too_large };

// Writes the context as it arrives into `path`, never holding it whole.
asio::awaitable<ContextBody> receive_context(DockerRequest& request, const fs::path& path) {
  // The parser takes over the head that was already read, so it continues with the body; bytes
  // read past the head are still in request.buffer.
  http::request_parser<http::file_body> parser(std::move(request.head));
  parser.body_limit(builds::max_build_context_bytes);
  boost::beast::error_code error;
  parser.get().body().open(path.c_str(), boost::beast::file_mode::write, error);
  if (error) co_return ContextBody::client_left;
  while (!parser.is_done()) {
    // The deadline is renewed before every read, so it limits each silence rather than the whole
    // upload; it is cleared at the end so that later writes are not bound by it.
    request.stream.expires_after(context_silence_limit);
    auto [read_error, ignored] = co_await http::async_read_some(
        request.stream, request.buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      co_return read_error == http::error::body_limit ? ContextBody::too_large
                                                      : ContextBody::client_left;
    }
  }
  request.stream.expires_never();
  co_return ContextBody::arrived;
}

Result<std::string> read_dockerfile(const fs::path& path) {
  // Asks for one byte more than the limit, so that a Dockerfile of exactly 4 MiB passes and a
  // longer one is told apart.
  auto text = common::read_file(path, max_dockerfile_bytes + 1);
  if (text && text->size() > max_dockerfile_bytes) {
    return common::fail("invalid Dockerfile: larger than 4 MiB");
  }
  return text;
}

// The build's answer, a stream of JSON lines: the builder's output as {"stream": ...}, then the
// image's id or the failure. A quiet build keeps its output to itself unless it fails.
class BuildProgress {
 public:
  BuildProgress(DockerRequest& request, bool quiet) : request_(request), quiet_(quiet) {}

  // open_ records whether the chunked head went out; every later write is skipped once it is
  // false.
  asio::awaitable<bool> open() {
    open_ = co_await open_chunked(request_, "application/json");
    request_.stream.expires_never();
    co_return open_;
  }

  // A quiet build keeps its output in kept_, and fail writes it out only if the build fails.
  asio::awaitable<void> output(std::string_view text) {
    if (quiet_) {
      kept_ += text;
      co_return;
    }
    std::string piece(text);
    co_await stream(std::move(piece));
  }

  // The kept output comes first, then the error in Docker's errorDetail shape, and then the
  // chunked body ends. `code` carries buildah's exit status when there is one, else 1.
  asio::awaitable<void> fail(const std::string& message, int code = 1) {
    if (quiet_ && !kept_.empty()) {
      std::string kept = std::exchange(kept_, {});
      co_await stream(std::move(kept));
    }
    const json failure{{"errorDetail", {{"code", code}, {"message", message}}}, {"error", message}};
    co_await send(failure);
    co_await finish();
  }

  // An id "sha256:abcdef0123456789..." gives hex "abcdef0123456789..." and the line "Successfully
  // built abcdef012345". Without a ':', find gives npos, and npos + 1 wraps to 0, so the whole id
  // is kept. The aux line is always sent; a quiet build then prints only the full id.
  asio::awaitable<void> succeed(const builds::ImportedImage& image) {
    const std::string hex = image.id.substr(image.id.find(':') + 1);
    const json aux{{"aux", {{"ID", image.id}}}};
    co_await send(aux);
    std::vector<std::string> lines;
    if (quiet_) {
      lines.push_back(image.id + "\n");
    } else {
      lines.push_back("Successfully built " + hex.substr(0, 12) + "\n");
      for (const auto& name : image.names) {
        if (name != image.id) lines.push_back("Successfully tagged " + familiar_name(name) + "\n");
      }
    }
    for (auto& line : lines) co_await stream(std::move(line));
    co_await finish();
  }

 private:
  asio::awaitable<void> stream(std::string text) {
    const json line{{"stream", std::move(text)}};
    co_await send(line);
  }

  // After a failed write open_ turns false, and the remaining lines are dropped without notice.
  asio::awaitable<void> send(const json& message) {
    if (open_) open_ = co_await write_chunk(request_, json_line(message));
    // A build may be silent for long (a slow RUN step): no deadline between lines.
    request_.stream.expires_never();
  }

  // Clearing open_ makes a second finish do nothing.
  asio::awaitable<void> finish() {
    if (open_) co_await finish_chunks(request_);
    open_ = false;
  }

  DockerRequest& request_;
  bool quiet_;
  bool open_ = false;
  std::string kept_;
};

// Each step of a build, run until it ends or the client goes away; nothing once it has gone.
template <class Value>
asio::awaitable<std::optional<Value>> unless_gone(DockerRequest& request,
                                                  asio::awaitable<Value> step) {
  // The || operator yields a variant: index 0 when the step finished, 1 when the client left
  // first, in which case the step is cancelled.
  auto outcome = co_await (std::move(step) || client_gone(request.stream.socket()));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Runs buildah and imports what it built; failures are written into the answer, which is open.
asio::awaitable<void> build_and_import(DockerRequest& request, const Engine& engine,
                                       DockerEvents& events, builds::BuildOptions options,
                                       const builds::Scratch& scratch, fs::path dockerfile,
                                       std::vector<std::string> bases) {
  // The answer is opened before any slow step, so the client receives headers before the base
  // images are fetched.
  BuildProgress progress(request, options.quiet);
  if (!co_await progress.open()) co_return;
  // Copies: they share the permits and the store, and outlive the agent's engine if they must.
  const Builder builder = engine.builder();
  auto provide = [client = engine.containerd(), store = builder.store(), bases,
                  path = scratch.path()] {
    return builds::provide_bases(client, store, bases, path);
  };
  // An empty optional means the client left. A failed Result is written into the open answer as an
  // error line.
  auto provided = co_await unless_gone(request, common::on_workers(engine.workers(), provide));
  if (!provided) co_return;
  if (!*provided) co_return co_await progress.fail(provided->error().message());

  // The build is given this file for the image id, which is read after buildah exits.
  const auto id_file = scratch.path() / "image-id";
  auto arguments =
      builds::build_arguments(options, scratch.path() / "context", dockerfile, id_file);
  auto output = [&progress](std::string_view text) { return progress.output(text); };
  auto built = co_await unless_gone(
      request, builds::run_build(builder.store(), std::move(arguments), scratch.path(), output));
  if (!built) {
    // Killed mid-build: buildah had no chance to remove its working containers.
    auto sweep = [builder] {
      builder.sweep(true);
      return true;
    };
    co_await common::on_workers(engine.workers(), sweep);
    co_return;
  }
  // The run itself failed, as opposed to buildah exiting with a non-zero status, which is handled
  // next.
  if (!*built) co_return co_await progress.fail((*built).error().message());
  if ((*built)->status != 0) {
    // Named, as every argument below: g++ 12 mishandles temporaries inside a co_await.
    const std::string failure = (*built)->complaint.empty()
                                    ? "build failed with status " + std::to_string((*built)->status)
                                    : (*built)->complaint;
    co_return co_await progress.fail(failure, (*built)->status);
  }
  // Only the first word of the file is read. A missing or empty file leaves image_id empty and
  // becomes a failure.
  std::ifstream id_text(id_file);
  std::string image_id;
  id_text >> image_id;
  if (image_id.empty()) {
    const std::string failure = "buildah reported no image";
    co_return co_await progress.fail(failure);
  }

  // The token goes into import_result, and request_stop below is its only trigger, on a client's
  // departure.
  std::stop_source stop;
  auto import = [client = engine.containerd(), store = builder.store(), image_id,
                 tags = options.tags, path = scratch.path(), token = stop.get_token()] {
    return builds::import_result(client, store, image_id, tags, path, token);
  };
  auto imported = co_await unless_gone(request, common::on_workers(engine.importers(), import));
  if (!imported) {
    stop.request_stop();
    co_return;
  }
  if (!*imported) co_return co_await progress.fail(imported->error().message());
  // One image tag event per imported name, published before the success lines.
  for (const auto& name : (*imported)->names) {
    events.publish("image", "tag", (*imported)->id, {{"name", name}});
  }
  co_await progress.succeed(**imported);
}

// Receives and unpacks the context into `scratch`, then builds from it.
asio::awaitable<void> build_in(DockerRequest& request, const Engine& engine, DockerEvents& events,
                               builds::BuildOptions options, const builds::Scratch& scratch) {
  const auto body = co_await receive_context(request, scratch.path() / "context.tar");
  if (body == ContextBody::client_left) co_return;
  // A context over builds::max_build_context_bytes gets 413 here; unpacking reports the same
  // message and is mapped to 413 too.
  if (body == ContextBody::too_large) {
    co_return co_await reply_message(request, http::status::payload_too_large,
                                     builds::context_too_large);
  }
  const auto context = scratch.path() / "context";
  // Directory creation and unpacking both run on a worker thread. A directory that already exists
  // is no error for create_directory.
  auto unpack = [archive = scratch.path() / "context.tar", context] {
    std::error_code error;
    fs::create_directory(context, error);
    if (error) return Result<void>(common::fail("creating the build context: " + error.message()));
    return builds::unpack_context(archive, context);
  };
  auto unpacked = co_await common::on_workers(engine.workers(), unpack);
  if (!unpacked) {
    const auto& message = unpacked.error().message();
    co_return co_await reply_message(request,
                                     message == builds::context_too_large
                                         ? http::status::payload_too_large
                                         : refusal_status(message),
                                     message);
  }
  // options.dockerfile may be empty; locate_dockerfile resolves it within the unpacked context.
  auto dockerfile = builds::locate_dockerfile(context, options.dockerfile);
  if (!dockerfile) {
    co_return co_await reply_message(request, http::status::bad_request,
                                     dockerfile.error().message());
  }
  auto text = read_dockerfile(*dockerfile);
  if (!text) {
    co_return co_await reply_message(request, http::status::bad_request, text.error().message());
  }
  // The base images named by the Dockerfile, read with the build args given as well.
  auto bases = builds::dockerfile_bases(*text, options.build_args);
  co_await build_and_import(request, engine, events, std::move(options), scratch,
                            std::move(*dockerfile), std::move(bases));
}

asio::awaitable<void> build_image(DockerRequest& request, const Engine& engine,
                                  DockerEvents& events) {
  // The whole request target is passed; build_options takes what follows "?". The guest's
  // architecture is checked against any requested platform.
  auto options = build_options(request.head.get().target(), docker_architecture());
  if (!options) {
    co_return co_await reply_message(request, refusal_status(options.error().message()),
                                     options.error().message());
  }
  const Builder builder = engine.builder();
  // The permit is kept until build_image returns, through the removal of the scratch directory.
  // When none is free, the client gets 503 at once.
  auto permit = builder.try_start();
  if (!permit) {
    co_return co_await reply_message(request, http::status::service_unavailable,
                                     "Tarnel runs at most " +
                                         std::to_string(Builder::concurrent_builds) +
                                         " builds at once; try again once one has finished");
  }
  auto make_scratch = [builder] { return builder.scratch(); };
  auto scratch = co_await common::on_workers(engine.workers(), make_scratch);
  if (!scratch) co_return co_await reply_error(request, scratch.error());
  co_await build_in(request, engine, events, std::move(*options), *scratch);
  // A large context takes a while to remove: not on an I/O thread.
  auto remove = [owned = std::make_shared<builds::Scratch>(std::move(*scratch))]() mutable {
    owned.reset();
    return true;
  };
  co_await common::on_workers(engine.workers(), remove);
}

asio::awaitable<void> prune_cache(DockerRequest& request, const Engine& engine) {
  // Runs on a worker thread. A failure becomes 409 with its message; on success, SpaceReclaimed is
  // the freed amount and CachesDeleted is always empty.
  auto prune = [builder = engine.builder()] { return builder.prune(); };
  auto freed = co_await common::on_workers(engine.workers(), prune);
  if (!freed) {
    co_return co_await reply_message(request, http::status::conflict, freed.error().message());
  }
  const json body{{"CachesDeleted", json::array()}, {"SpaceReclaimed", *freed}};
  co_await reply_json(request, http::status::ok, body);
}

}  // namespace

// Without an engine no build routes are added. The handlers hold `context` by reference.
void add_build_routes(RouteTable& table, AdapterContext& context) {
  if (context.engine == nullptr) return;
  table.add(http::verb::post, "/build", [&context](DockerRequest& request) {
    return build_image(request, *context.engine, context.events);
  });
  table.add(http::verb::post, "/build/prune",
            [&context](DockerRequest& request) { return prune_cache(request, *context.engine); });
}

}  // namespace tarnel::agent::docker
