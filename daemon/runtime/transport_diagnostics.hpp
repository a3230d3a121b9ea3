#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::daemon {

// What a guest transport wrote on standard error (why ssh could not connect or log in), kept
// to its first 8 KiB.
struct TransportDiagnostics {
  static constexpr std::size_t limit = 8192;
  static constexpr std::size_t chunk = 4096;

  std::string text;

  void append(std::string_view piece);
  // Takes what is already waiting in the pipe: a transport that ended has written all of it.
  void drain(boost::asio::posix::stream_descriptor& pipe);
};

}  // namespace tarnel::daemon
