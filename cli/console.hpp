#pragma once

#include <string_view>

#include "common/error.hpp"

// The client's own standard output and error. Writes are whole and unbuffered, so that output
// and daemon events interleave in the order they happened.
namespace tarnel::cli {

common::Result<void> write_stdout(std::string_view text);
common::Result<void> write_stderr(std::string_view text);

}  // namespace tarnel::cli
