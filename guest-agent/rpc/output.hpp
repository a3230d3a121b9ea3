#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/error.hpp"

namespace tarnel::agent {

// Where a method writes its standard output and standard error while it runs. Each write
// reaches the client at once, as one event.
class Output {
 public:
  virtual ~Output() = default;
  virtual boost::asio::awaitable<common::Result<void>> out(std::string text) = 0;
  virtual boost::asio::awaitable<common::Result<void>> err(std::string text) = 0;
};

}  // namespace tarnel::agent
