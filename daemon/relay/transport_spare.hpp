#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "daemon/relay/transport.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

// Keeps transports started ahead of the connections that will take them. A transport needs
// about 100 ms (the SSH channel, doas, the guest program's start) before it carries anything,
// and a Docker client opens a connection for each request (`docker ps` opens two, one right
// after the other), so two are kept ready. Every connection still has a transport of its own,
// and a spare that cannot serve is never handed out.
class TransportSpare : public std::enable_shared_from_this<TransportSpare> {
 public:
  static std::shared_ptr<TransportSpare> create(std::shared_ptr<Runtime> runtime,
                                                TransportMode mode, TransportNames names);

  // A spare that can carry a connection, else a new transport; the spares taken are replaced
  // on the runtime's executor, off the caller's way.
  common::Result<common::Child> take();

 private:
  struct Spare {
    common::Child child;
    std::vector<std::string> argv;
    std::chrono::steady_clock::time_point started;
  };

  TransportSpare(std::shared_ptr<Runtime> runtime, TransportMode mode, TransportNames names)
      : runtime_(std::move(runtime)), mode_(mode), names_(names) {}

  // The first spare that can still serve a connection made by `argv`; those before it end.
  std::optional<common::Child> take_fit(const std::vector<std::string>& argv);
  void refill();

  std::shared_ptr<Runtime> runtime_;
  const TransportMode mode_;
  const TransportNames names_;
  std::mutex mutex_;
  std::deque<Spare> spares_;
};

}  // namespace tarnel::daemon::relay
