#pragma once

#include <string>
#include <string_view>

namespace tarnel::agent {

// The response head that hands a connection over to a raw stream (sessions, Docker attach and
// exec): "101 UPGRADED" with the request's own `Upgrade` value when it asked for one, else
// "200 OK".
std::string raw_stream_head(std::string_view upgrade);

}  // namespace tarnel::agent
