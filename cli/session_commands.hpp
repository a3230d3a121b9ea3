#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/command.hpp"
#include "cli/container_create.hpp"
#include "cli/container_exec.hpp"
#include "common/error.hpp"

namespace tarnel::cli {

// `container exec -i/-t`: a new process in the container, in a session.
boost::asio::awaitable<common::Result<int>> exec_session(Invocation invocation,
                                                         ExecOptions options);

// `container attach`: the container's main process, with a terminal when it has one.
boost::asio::awaitable<common::Result<int>> attach_session(Invocation invocation, std::string id);

// `container run -i/-t`: created, attached, and only then started, so that no output is missed.
boost::asio::awaitable<common::Result<int>> interactive_run(Invocation invocation,
                                                            CreateOptions options);

}  // namespace tarnel::cli
