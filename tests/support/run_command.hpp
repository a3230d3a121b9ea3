#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tarnel::test {

// Runs a program to completion from synchronous test code.
common::Result<common::CompletedProcess> run_command(
    std::vector<std::string> argv, std::chrono::milliseconds time_limit = std::chrono::seconds(60),
    std::string input = {});

// As run_command, but a non-zero exit status is an error carrying the program's stderr.
// Returns the program's stdout.
common::Result<std::string> run_checked(
    std::vector<std::string> argv, std::chrono::milliseconds time_limit = std::chrono::seconds(60),
    std::string input = {});

}  // namespace tarnel::test
