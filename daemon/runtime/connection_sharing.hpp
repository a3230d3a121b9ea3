#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/task.hpp"

namespace tarnel::daemon {

class Runtime;

// OpenSSH connection sharing for the guest transports: one authenticated connection to the
// guest (a control master) on which every call's own ssh process opens its channel, instead of
// logging in afresh. Calls never depend on it: a call is pointed at the master only while the
// master has answered its last check, and an ssh that cannot use the master connects by itself.
class ConnectionSharing {
 public:
  // The control socket for calls to `guest`, while a checked master for that address is up.
  std::optional<std::filesystem::path> control_path(boost::asio::ip::address_v4 guest) const;

  // Keeps a master for the runtime's current guest address until the task is dropped: starts
  // it, checks it every few seconds, replaces it when it has died, stops answering or the
  // address changed, and ends it with the task.
  static common::Task keep(const std::shared_ptr<Runtime>& runtime);

 private:
  struct Master {
    boost::asio::ip::address_v4 guest;
    std::filesystem::path path;
  };
  friend struct MasterKeeper;
  void publish(std::optional<Master> master);

  mutable std::mutex mutex_;
  std::optional<Master> master_;
};

}  // namespace tarnel::daemon
