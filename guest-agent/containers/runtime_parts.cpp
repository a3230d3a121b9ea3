/*
 * Helpers the runtime's files share for reading containerd's replies: the spec as JSON, the task
 * status as a word, times as nanoseconds and cgroup metrics as JSON. They also cover the signal
 * names container.kill takes and the tests and step for ending a task. Metrics arrive in a
 * protobuf Any whose type URL picks the v1 or v2 cgroups message, which is parsed, printed to JSON
 * and parsed again by nlohmann.
 */
#include "guest-agent/containers/runtime_parts.hpp"

#include <github.com/containerd/cgroups/stats/v1/metrics.pb.h>
#include <github.com/containerd/cgroups/v2/stats/metrics.pb.h>
#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <limits>
#include <utility>

namespace tarnel::agent {
namespace {

using common::fail;
using nlohmann::json;

// containerd names the type without the "type.googleapis.com/" prefix that protobuf's own
// Is() and UnpackTo() insist on.
template <class Message>
bool holds(const google::protobuf::Any& any) {
  const std::string& url = any.type_url();
  const std::string& name = Message::descriptor()->full_name();
  // Both containerd's bare name and the prefixed form match; the "/" keeps a type whose name
  // merely ends with the same text from matching.
  return url == name || url.ends_with("/" + name);
}

template <class Message>
common::Result<json> metrics_json(const google::protobuf::Any& any) {
  Message message;
  if (!message.ParseFromString(any.value())) return fail("task metrics could not be decoded");
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
    return fail("task metrics could not be decoded");
  }
  // Parsing without exceptions: text that is not JSON yields a discarded value rather than a
  // failure.
  return json::parse(text, nullptr, false);
}

}  // namespace

json parse_spec(const containerd::containers::Container& container) {
  // A spec that is not JSON, or JSON that is not an object, becomes an empty object, so callers
  // can index it.
  json spec = json::parse(container.spec().value(), nullptr, false);
  return spec.is_object() ? spec : json::object();
}

std::string task_state(const containerd::tasks::Process& task) {
  switch (task.status()) {
    case ::containerd::v1::types::RUNNING:
      return "running";
    case ::containerd::v1::types::PAUSED:
      return "paused";
    case ::containerd::v1::types::PAUSING:
      return "pausing";
    case ::containerd::v1::types::STOPPED:
      return "exited";
    case ::containerd::v1::types::CREATED:
      return "created";
    default:
      return "unknown";
  }
}

// containerd sends Go's zero time (year 1) for a task that has not exited: that is no time at
// all, and nanoseconds since 1970 could not hold it.
std::int64_t nanos_of(const google::protobuf::Timestamp& time) {
  constexpr std::int64_t last_second = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Example: a negative count of seconds (year 1) gives 0; 9,223,372,036 seconds or more saturate
  // to the int64 maximum, so the multiplication below cannot overflow.
  if (time.seconds() <= 0) return 0;
  if (time.seconds() >= last_second) return std::numeric_limits<std::int64_t>::max();
  return time.seconds() * 1'000'000'000 + time.nanos();
}

common::Result<json> decode_metrics(const google::protobuf::Any& metrics) {
  if (holds<io::containerd::cgroups::v1::Metrics>(metrics)) {
    return metrics_json<io::containerd::cgroups::v1::Metrics>(metrics);
  }
  if (holds<io::containerd::cgroups::v2::Metrics>(metrics)) {
    return metrics_json<io::containerd::cgroups::v2::Metrics>(metrics);
  }
  return fail("task metrics of unknown type " + metrics.type_url());
}

common::Result<int> signal_number(const std::string& name) {
  static const std::pair<const char*, int> known[] = {
      {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
      {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},
      {"SIGUSR2", SIGUSR2}, {"SIGSTOP", SIGSTOP}, {"SIGCONT", SIGCONT}};
  // Other names must match exactly, so "KILL" or "sigterm" are refused.
  if (name.empty()) return SIGKILL;
  for (const auto& [text, number] : known) {
    if (name == text) return number;
  }
  return fail("unsupported signal");
}

bool is_live(const std::optional<containerd::tasks::Process>& task) {
  using Status = ::containerd::v1::types::Status;
  return task && (task->status() == Status::RUNNING || task->status() == Status::PAUSED ||
                  task->status() == Status::PAUSING);
}

bool has_ended(const common::Result<std::optional<containerd::tasks::Process>>& task) {
  // A failed lookup does not count as an end; only a successful lookup finding no task or a
  // STOPPED one does.
  return task && (!*task || (*task)->status() == ::containerd::v1::types::Status::STOPPED);
}

common::Result<void> ask_to_end(const containerd::Client& client, const std::string& id,
                                const containerd::tasks::Process& task) {
  // SIGTERM is sent first; a task that is not RUNNING is then resumed, and a failed resume is
  // ignored because the signal was already sent.
  if (auto signalled = containerd::tasks::kill(client, id, SIGTERM); !signalled) return signalled;
  if (task.status() != ::containerd::v1::types::Status::RUNNING) {
    (void)containerd::tasks::resume(client, id);
  }
  return {};
}

}  // namespace tarnel::agent
