#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "guest-agent/builds/builder.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/stores/networks.hpp"
#include "guest-agent/stores/volumes.hpp"
#include "guest-agent/trimmer.hpp"

namespace tarnel::agent {

// Everything the agent keeps in containerd lives in this namespace.
inline constexpr std::string_view containerd_namespace = "tarnel";

// Image archives imported at once; more wait their turn.
inline constexpr std::size_t concurrent_imports = 2;

// The guest's container engine: the containerd connection, the state directory and its
// stores, and the lock that serialises state changes.
class Engine {
 public:
  using Workers = boost::asio::thread_pool::executor_type;

  // Connects to containerd, reads the boot id, creates the state directories and makes sure the
  // default network exists. Blocks; meant for start-up.
  static common::Result<std::unique_ptr<Engine>> open(const boost::asio::any_io_executor& io,
                                                      Workers workers,
                                                      const std::filesystem::path& containerd,
                                                      const std::filesystem::path& root);

  common::AsyncMutex& lock() { return lock_; }
  // Blocking containerd calls and other slow work go here, never on the I/O threads.
  const Workers& workers() const { return workers_; }
  // Image imports, which read their archive as fast as a client sends it: they wait on the
  // client here, never on a thread that every other request and the reconciliation need.
  Workers importers() const { return importers_.get_executor(); }
  const containerd::Client& containerd() const { return containerd_; }
  const std::string& boot_id() const { return boot_id_; }
  const VolumeStore& volumes() const { return volumes_; }
  const NetworkStore& networks() const { return networks_; }
  const builds::Builder& builder() const { return builder_; }
  Trimmer& trimmer() { return trimmer_; }

 private:
  Engine(const boost::asio::any_io_executor& io, Workers workers, containerd::Client client,
         std::string boot_id, const std::filesystem::path& root);

  common::AsyncMutex lock_;
  Workers workers_;
  containerd::Client containerd_;
  std::string boot_id_;
  VolumeStore volumes_;
  NetworkStore networks_;
  builds::Builder builder_;
  Trimmer trimmer_;
  // Last, so joined first, while what the imports use is still there; an import still running
  // ends once its client's connection has. Mutable: handing out its executor changes nothing.
  mutable boost::asio::thread_pool importers_{concurrent_imports};
};

}  // namespace tarnel::agent
