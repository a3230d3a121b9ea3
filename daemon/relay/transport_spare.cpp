#include "daemon/relay/transport_spare.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <optional>

namespace tarnel::daemon::relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t spares_kept = 2;

// A spare that waited longer is started again rather than trusted: its guest program connects
// to the agent only once a request comes, but the guest may have changed under it in ways its
// channel does not show.
constexpr auto spare_lifetime = std::chrono::seconds(60);

// Output before any request means that the transport has ended: it has nothing to carry.
bool has_spoken(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

// Spares are kept only on a shared connection, where each is one more channel; without it each
// would be a login of its own, dearer than the wait it saves and a connection held open.
bool shares_connection(Runtime& runtime) {
  const auto address = runtime.address();
  return address && runtime.connection_sharing().control_path(*address);
}

}  // namespace

std::shared_ptr<TransportSpare> TransportSpare::create(std::shared_ptr<Runtime> runtime,
                                                       TransportMode mode, TransportNames names) {
  return std::shared_ptr<TransportSpare>(new TransportSpare(std::move(runtime), mode, names));
}

common::Result<common::Child> TransportSpare::take() {
  std::deque<Spare> spares;
  {
    std::lock_guard lock(mutex_);
    spares.swap(spares_);
  }
  boost::asio::post(runtime_->executor(), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->refill();
  });
  auto command = runtime_->ssh(mode_);
  if (!command) return std::unexpected(command.error());
  std::optional<common::Child> taken;
  std::deque<Spare> kept;
  for (auto& spare : spares) {
    // Made for the way the guest is reached now: its address, and whether the shared
    // connection carries the channel. Those not kept are dropped here, which ends them.
    const bool fit = spare.argv == command->argv && Clock::now() - spare.started < spare_lifetime &&
                     !has_spoken(spare.child.stdout_pipe().native_handle());
    if (!fit) continue;
    if (taken) {
      kept.push_back(std::move(spare));
    } else {
      taken.emplace(std::move(spare.child));
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& spare : kept) spares_.push_front(std::move(spare));
  }
  if (taken) return std::move(*taken);
  return open_transport(runtime_->executor(), *command, names_);
}

void TransportSpare::refill() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (spares_.size() >= spares_kept) return;
    }
    if (!shares_connection(*runtime_)) return;
    // Without a way to the guest now, the next connection starts its own transport and fails
    // as it would have without a spare.
    auto command = runtime_->ssh(mode_);
    if (!command) return;
    auto child = open_transport(runtime_->executor(), *command, names_);
    if (!child) return;
    std::lock_guard lock(mutex_);
    // Refills that ran at once may have made more than are kept; the rest end here.
    if (spares_.size() >= spares_kept) return;
    spares_.push_back(Spare{std::move(*child), std::move(command->argv), Clock::now()});
  }
}

}  // namespace tarnel::daemon::relay
