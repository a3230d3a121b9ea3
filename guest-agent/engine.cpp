/*
 * Opens the guest's container engine at start-up, in order. It connects to containerd in the
 * agent's namespace, clears what interrupted transfers left behind, reads the kernel's boot id and
 * creates the state directories under root. It then constructs the Engine, sweeps leftover volumes
 * and ensures the default network. Every step except the clearing returns its error, so no Engine
 * is produced.
 */
#include "guest-agent/engine.hpp"

#include <fstream>
#include <string>

#include "common/log.hpp"
#include "guest-agent/containerd/interrupted_work.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;

constexpr const char* boot_id_path = "/proc/sys/kernel/random/boot_id";

// An agent killed during a pull or a load leaves partial blobs and leases in containerd's store;
// they take the guest's disk for good. Failing to clear them is no reason not to serve.
void clear_interrupted_work(const containerd::Client& client) {
  constexpr std::string_view target = "tarnel_agent";
  // Failure only logs a warning, and a clean store logs nothing.
  auto removed = containerd::remove_interrupted_work(client);
  if (!removed) {
    common::log::warn(target, "clearing interrupted transfers failed",
                      {{"error", removed.error().message()}});
  } else if (removed->ingests > 0 || removed->leases > 0) {
    common::log::info(target, "Cleared what interrupted transfers left",
                      {{"ingests", std::to_string(removed->ingests)},
                       {"leases", std::to_string(removed->leases)}});
  }
}

Result<std::string> read_boot_id() {
  std::ifstream in(boot_id_path);
  std::string id;
  // An unopenable file and one with no line at all both fail.
  if (!in || !std::getline(in, id)) {
    return std::unexpected(Error::last_os_error(std::string("reading ") + boot_id_path));
  }
  const auto end = id.find_last_not_of(" \t\r\n");
  // Trailing whitespace is cut, so "abc\r" becomes "abc" and a line of only spaces becomes "".
  id.erase(end == std::string::npos ? 0 : end + 1);
  return id;
}

}  // namespace

// Each store is given its own subdirectory of root, the same paths that open creates beforehand.
Engine::Engine(const boost::asio::any_io_executor& io, Workers workers, containerd::Client client,
               std::string boot_id, const fs::path& root)
    : lock_(io),
      workers_(std::move(workers)),
      containerd_(std::move(client)),
      boot_id_(std::move(boot_id)),
      volumes_(root / "volumes"),
      networks_(root / "networks"),
      builder_(root / "builds"),
      trimmer_(io, default_trim_program) {}

Result<std::unique_ptr<Engine>> Engine::open(const boost::asio::any_io_executor& io,
                                             Workers workers, const fs::path& containerd,
                                             const fs::path& root) {
  auto client = containerd::Client::connect(containerd, std::string(containerd_namespace));
  if (!client) return std::unexpected(client.error());
  // The clearing runs right after connecting, before anything else uses the store.
  clear_interrupted_work(*client);
  auto boot_id = read_boot_id();
  if (!boot_id) return std::unexpected(boot_id.error());
  // Mode 0700 gives only the owner access. "containers" is created here even though no store below
  // is given it.
  for (const char* directory : {"containers", "volumes", "networks", "builds"}) {
    if (auto made = make_directories(root / directory, 0700); !made) {
      return std::unexpected(made.error());
    }
  }
  // Plain new is needed because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Engine> engine(
      new Engine(io, std::move(workers), std::move(*client), std::move(*boot_id), root));
  // The sweep and the default network need the constructed stores, so they run after construction.
  // A failure drops the Engine.
  if (auto swept = engine->volumes_.remove_leftovers(); !swept) {
    return std::unexpected(swept.error());
  }
  if (auto network = engine->networks_.ensure_default(); !network) {
    return std::unexpected(network.error());
  }
  return engine;
}

}  // namespace tarnel::agent
