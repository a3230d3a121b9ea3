#pragma once

#include <string_view>

namespace tarnel::agent {

// The methods that only the agent's own adapters call (MethodTable::add_in_process).

// Every container's summary with its inspect object: [{"summary", "inspect"}, ...].
inline constexpr std::string_view list_inspected_method = "container.list_inspected";

}  // namespace tarnel::agent
