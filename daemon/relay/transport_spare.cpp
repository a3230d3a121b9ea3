#include "daemon/relay/transport_spare.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>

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
  auto command = runtime_->ssh(mode_);
  auto spare = command ? take_fit(command->argv) : std::nullopt;
  // Posted once the spare is out, so that the refill counts what is left.
  boost::asio::post(runtime_->executor(), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->refill();
  });
  if (!command) return std::unexpected(command.error());
  if (spare) return std::move(*spare);
  return open_transport(runtime_->executor(), *command, names_);
}

std::optional<common::Child> TransportSpare::take_fit(const std::vector<std::string>& argv) {
  // Spares passed over end when this is dropped, after the lock is released.
  std::vector<Spare> unfit;
  std::lock_guard lock(mutex_);
  while (!spares_.empty()) {
    Spare spare = std::move(spares_.front());
    spares_.pop_front();
    // Made for the way the guest is reached now: its address, and whether the shared
    // connection carries the channel.
    if (spare.argv == argv && Clock::now() - spare.started < spare_lifetime &&
        !has_spoken(spare.child.stdout_pipe().native_handle())) {
      return std::move(spare.child);
    }
    unfit.push_back(std::move(spare));
  }
  return std::nullopt;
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
