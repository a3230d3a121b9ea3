/*
 * Registers the image routes of the Docker API and answers them by calling the agent through the
 * context's calls, then shaping the results with the image_shapes functions. Handlers that check
 * their query do so before any call, an agent failure becomes an error reply, and events are
 * published only after the agent call succeeded. A pull streams the agent's progress through
 * PullProgress as chunked JSON lines, and /images/load goes to load_images and is routed only when
 * the context has an engine.
 */
#include "guest-agent/docker/image_routes.hpp"

#include <boost/beast/http/status.hpp>
#include <string>

#include "guest-agent/docker/architecture.hpp"
#include "guest-agent/docker/bind_context.hpp"
#include "guest-agent/docker/image_load.hpp"
#include "guest-agent/docker/image_shapes.hpp"
#include "guest-agent/docker/members.hpp"
#include "guest-agent/docker/reply.hpp"

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
using boost::beast::http::status;
using boost::beast::http::verb;
using common::Result;
using nlohmann::json;

// A pull's progress: every line the pull writes becomes {"status": line}. The answer's head goes
// out with the first line, so that a pull that fails before it is answered as a plain error.
class PullProgress : public Output {
 public:
  explicit PullProgress(DockerRequest& request) : request_(request) {}

  asio::awaitable<Result<void>> out(std::string text) override { return lines(std::move(text)); }
  asio::awaitable<Result<void>> err(std::string text) override { return lines(std::move(text)); }

  bool started() const { return started_; }

  // The head goes out with the first message, with the stream's deadline removed so that a long
  // pull is not cut off; after a failed open or write, open_ stays false and later messages are
  // dropped, returning false.
  asio::awaitable<bool> send(const json& message) {
    if (!started_) {
      started_ = true;
      request_.stream.expires_never();
      open_ = co_await open_chunked(request_, "application/json");
    }
    if (open_) open_ = co_await write_chunk(request_, json_line(message));
    co_return open_;
  }

 private:
  // Each line of the text becomes one status message and empty lines are skipped: "a\n\nb" sends
  // "a" and "b", and a trailing newline adds nothing.
  asio::awaitable<Result<void>> lines(std::string text) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const json line{{"status", text.substr(start, end - start)}};
      // A message the client can no longer take fails the whole text with an error for the caller.
      if (end > start && !co_await send(line)) co_return common::fail("the client went away");
      start = end + 1;
    }
    co_return Result<void>{};
  }

  DockerRequest& request_;
  bool started_ = false;
  bool open_ = false;
};

asio::awaitable<void> list_images(DockerRequest& request, AdapterContext& context) {
  // The filters are checked before the agent is asked, so a bad query costs no call.
  auto filters = image_filters(request.query_value("filters"));
  if (!filters) co_return co_await reply_error(request, filters.error());
  auto images = co_await context.calls.call("image.list", json::object());
  if (!images) co_return co_await reply_error(request, images.error());
  co_await reply_json(request, status::ok, image_list(*images, *filters));
}

asio::awaitable<void> pull_image(DockerRequest& request, AdapterContext& context) {
  const auto from_image = request.query_value("fromImage");
  if (from_image.empty()) {
    co_return co_await reply_message(request, status::not_implemented,
                                     "Tarnel does not support image import; fromImage is required");
  }
  const auto platform = request.query_value("platform");
  if (!platform_accepted(platform, docker_architecture())) {
    co_return co_await reply_message(
        request, status::not_implemented,
        "Tarnel does not support image platform " + std::string(platform));
  }
  // "busybox" with tag "1.36" gives "busybox:1.36"; a tag starting "sha256:" is joined with "@".
  const auto reference = pull_reference(from_image, request.query_value("tag"));
  PullProgress progress(request);
  const json params{{"image", reference}};
  auto pulled = co_await context.calls.call("image.pull", params, progress);
  if (!pulled) {
    // Until a progress line has gone out no head has been sent, so the failure is still a plain
    // error reply; after it the 200 head is out, and the failure can only be one more JSON line in
    // Docker's error form.
    if (!progress.started()) co_return co_await reply_error(request, pulled.error());
    const auto& message = pulled.error().message();
    const json failure{{"error", message}, {"errorDetail", {{"message", message}}}};
    // The chunks are ended only when the failure line was written.
    if (co_await progress.send(failure)) {
      co_await finish_chunks(request);
    }
    co_return;
  }
  context.events.publish("image", "pull", reference, {{"name", reference}});
  // The last line carries the agent's image id as aux.ID.
  const json done{{"status", "Downloaded " + reference},
                  {"aux", {{"ID", agent_text(*pulled, "id")}}}};
  if (co_await progress.send(done)) {
    co_await finish_chunks(request);
  }
}

asio::awaitable<void> inspect_image(DockerRequest& request, AdapterContext& context) {
  const json params{{"image", request.params[0]}};
  auto inspected = co_await context.calls.call("image.inspect", params);
  if (!inspected) co_return co_await reply_error(request, inspected.error());
  co_await reply_json(request, status::ok, familiar_image(std::move(*inspected)));
}

asio::awaitable<void> tag_image(DockerRequest& request, AdapterContext& context) {
  const auto target = tag_target(request.query_value("repo"), request.query_value("tag"));
  const json params{{"image", request.params[0]}, {"name", target}};
  auto tagged = co_await context.calls.call("image.tag", params);
  if (!tagged) co_return co_await reply_error(request, tagged.error());
  context.events.publish("image", "tag", agent_text(*tagged, "id"), {{"name", target}});
  co_await reply_empty(request, status::created);
}

asio::awaitable<void> remove_image(DockerRequest& request, AdapterContext& context) {
  const json params{{"image", request.params[0]}, {"force", request.query_flag("force")}};
  auto removed = co_await context.calls.call("image.remove", params);
  if (!removed) co_return co_await reply_error(request, removed.error());
  // The agent's answer names the removed image when it is a string; otherwise the name from the
  // path is used.
  const auto name = removed->is_string() ? removed->get<std::string>() : request.params[0];
  context.events.publish("image", "delete", name, {{"name", name}});
  // Answered as [{"Untagged": "busybox:latest"}] for "docker.io/library/busybox:latest".
  const json untagged = json::array({{{"Untagged", familiar_name(name)}}});
  co_await reply_json(request, status::ok, untagged);
}

}  // namespace

void add_image_routes(RouteTable& table, AdapterContext& context) {
  // Each handler is bound to the context, so the table holds handlers that take only the request.
  const auto route = [&context](auto handler) { return bind_context(context, handler); };
  table.add(verb::get, "/images/json", route(list_images));
  table.add(verb::post, "/images/create", route(pull_image));
  table.add(verb::get, "/images/{name*}/json", route(inspect_image));
  table.add(verb::post, "/images/{name*}/tag", route(tag_image));
  table.add(verb::delete_, "/images/{name*}", route(remove_image));
  // Loading imports through the engine itself, so without one the route is not added.
  if (context.engine != nullptr) {
    table.add(verb::post, "/images/load", [&context](DockerRequest& request) {
      return load_images(request, *context.engine, context.events);
    });
  }
}

}  // namespace tarnel::agent::docker
