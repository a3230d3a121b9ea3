/*
 * Runs a background thread that subscribes to containerd's task-exit events for the client's
 * namespace, decodes each one as a TaskExit and tells the callback whether the exiting process was
 * the container's own. When the stream ends or fails, the thread pauses and subscribes again,
 * until the jthread's stop is requested, which its destructor does.
 */
#include "guest-agent/containerd/task_exits.hpp"

#include <github.com/containerd/containerd/api/events/task.pb.h>
#include <github.com/containerd/containerd/api/services/events/v1/events.pb.h>

#include <utility>

#include "common/log.hpp"
#include "common/stoppable_sleep.hpp"
#include "guest-agent/containerd/events.hpp"

namespace tarnel::agent::containerd {
namespace {

constexpr auto resubscribe_delay = std::chrono::seconds(1);

void watch(const Client& client, const std::function<void(bool)>& on_exit, std::stop_token stop) {
  // Comma-joined conditions in one filter must all hold; for namespace "default" this reads
  // topic=="/tasks/exit",namespace=="default".
  const std::vector<std::string> filters{"topic==\"/tasks/exit\",namespace==\"" + client.ns() +
                                         "\""};
  // Said once per outage, not once per attempt.
  bool failing = false;
  const auto deliver = [&](const events::Envelope& envelope) {
    // An event arriving shows the stream works again, so the next failure is logged anew.
    failing = false;
    ::containerd::events::TaskExit exit;
    // An exec's process exits under an id of its own; only the container's own ends its run.
    if (exit.ParseFromString(envelope.event().value())) on_exit(exit.id() == exit.container_id());
    return true;
  };
  while (!stop.stop_requested()) {
    if (auto ended = events::subscribe(client, filters, deliver, stop);
        !ended && !std::exchange(failing, true)) {
      common::log::warn("tarnel_agent::containerd", "watching container exits failed",
                        {{"error", ended.error().message()}});
    }
    // The pause keeps an unreachable containerd from being retried in a tight loop; a stop request
    // cuts it short.
    common::sleep_unless_stopped(stop, resubscribe_delay);
  }
}

}  // namespace

ExitWatch::ExitWatch(Client client, std::function<void(bool container_process)> on_exit)
    : thread_([client = std::move(client), on_exit = std::move(on_exit)](std::stop_token stop) {
        watch(client, on_exit, std::move(stop));
      }) {}

}  // namespace tarnel::agent::containerd
