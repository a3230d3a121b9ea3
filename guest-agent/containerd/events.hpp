#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "guest-agent/containerd/client.hpp"

// Declared only: the handler includes the generated header to read an event.
namespace containerd::services::events::v1 {
class Envelope;
}

namespace tarnel::agent::containerd::events {

// One event: its topic ("/tasks/exit"), namespace, time and the type-tagged event record
// (decode it with the messages of github.com/containerd/containerd/api/events/).
using Envelope = ::containerd::services::events::v1::Envelope;

// Delivers containerd's events matching `filters` (containerd's syntax, e.g.
// `topic=="/tasks/exit"`; none for all) to `handler` until the handler returns false, `stop` is
// requested, or the stream breaks. Blocks; run it on a thread of its own.
Result<void> subscribe(const Client& client, const std::vector<std::string>& filters,
                       const std::function<bool(const Envelope&)>& handler,
                       std::stop_token stop = {});

}  // namespace tarnel::agent::containerd::events
