#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "common/error.hpp"

namespace tarnel::cli {

// Makes sure that the VM root's private Buildx configuration holds the builder "tarnel" with
// the daemon's BuildKit socket as its remote endpoint: checks the one there, or creates it.
// A builder that exists but does not match is left alone and reported.
boost::asio::awaitable<common::Result<void>> set_up_builder(std::filesystem::path vm_root);

}  // namespace tarnel::cli
