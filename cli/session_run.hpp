#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::cli {

// Runs one interactive session: opens it with `request` (its `tty` and `stdin` say how the
// local terminal takes part), starts container `start_id` once it is open, then moves bytes
// both ways until the process ends, the user detaches or a signal ends the client. The status
// is the process's, 0 after a detach, or 143/129/130 after SIGTERM/SIGHUP/SIGINT.
boost::asio::awaitable<common::Result<int>> run_session(std::filesystem::path vm_root,
                                                        nlohmann::json request,
                                                        std::optional<std::string> start_id);

}  // namespace tarnel::cli
