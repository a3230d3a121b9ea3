#pragma once

#include <string>
#include <string_view>

namespace tarnel::daemon::relay {

// A complete HTTP response made by the host itself: `status` is the code and its reason
// ("503 Service Unavailable"), the body a JSON object whose one member "message" is `message`.
std::string error_reply(std::string_view status, std::string_view message);

}  // namespace tarnel::daemon::relay
