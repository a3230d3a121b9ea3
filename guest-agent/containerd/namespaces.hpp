#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::containerd::namespaces {

// Creates the namespace unless it exists already.
Result<void> ensure(const Client& client, std::string_view name);
Result<std::vector<std::string>> list(const Client& client);
// Removes an empty namespace; containerd refuses one that still holds objects.
Result<void> remove(const Client& client, std::string_view name);

}  // namespace tarnel::agent::containerd::namespaces
