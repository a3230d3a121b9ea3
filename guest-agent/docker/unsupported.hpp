#pragma once

#include <string_view>

#include "guest-agent/http/stream.hpp"

namespace tarnel::agent {

// The Docker API's refusal of a route the agent does not serve: 501 with the Docker headers and
// {"message": "Tarnel does not support <METHOD> <path>"}, the path without its API version.
HttpResponse docker_unsupported(std::string_view method, std::string_view target);

}  // namespace tarnel::agent
