#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// Runs the built tarnel with `args`, feeding `input` to its standard input.
common::CompletedProcess run_tarnel(const std::vector<std::string>& args, std::string input = {});

// Runs the built tarnel through `env` so that a test can set, unset and change directory
// (env_args are env's own arguments, such as "-u", "HOME" or "-C", "/dir").
common::CompletedProcess run_tarnel_with_env(const std::vector<std::string>& env_args,
                                             const std::vector<std::string>& args);

// A VM root with a scripted daemon on its control socket.
class ScriptedDaemonTest : public ::testing::Test {
 protected:
  struct Exchange {
    // The request line the daemon received, if one arrived.
    std::optional<std::string> request;
    common::CompletedProcess run;
  };

  // `tarnel --vm-root <root> args...` against a daemon that answers with `reply`.
  Exchange exchange(const std::vector<std::string>& args, const std::string& reply);

  std::filesystem::path socket_path() const { return root_ / "tarneld.sock"; }
  std::vector<std::string> with_root(std::vector<std::string> args) const;

  TempDir root_;
};

}  // namespace tarnel::test
