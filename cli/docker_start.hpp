#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tarnel::cli {

// Starts the Docker CLI; a failure tells the user how to get one.
common::Result<common::Child> start_docker(const boost::asio::any_io_executor& executor,
                                           const common::SpawnOptions& options);

}  // namespace tarnel::cli
