#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/images/reference.hpp"

namespace tarnel::agent::images {

struct FetchedManifest {
  std::string media_type;
  std::string digest;  // of the body as received
  std::string body;
};

// One repository on a registry, spoken to with the Docker Registry HTTP API v2. Anonymous
// bearer tokens are fetched when the registry asks for them. Registries on loopback addresses
// are spoken to over plain HTTP, every other one only over HTTPS. Not shared between threads:
// each thread makes its own (handles keep their connections alive between requests).
class RegistryClient {
 public:
  RegistryClient(const Reference& reference, std::stop_token stop);
  RegistryClient(RegistryClient&&) noexcept;
  ~RegistryClient();

  // A manifest or index by tag or digest; a digest reference must match the body.
  common::Result<FetchedManifest> manifest(std::string_view object);
  // A blob, streamed to `sink` as it arrives and checked against `digest` and `size` at the end.
  common::Result<void> blob(std::string_view digest, std::int64_t size,
                            const std::function<common::Result<void>(std::string_view)>& sink);
  // A small blob (an image configuration) whole.
  common::Result<std::string> small_blob(std::string_view digest, std::int64_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True for "localhost", 127.0.0.0/8 and ::1, with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace tarnel::agent::images
