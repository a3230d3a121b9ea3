#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::cli {

// The arguments of `image build`.
struct ImageBuildOptions {
  std::string context = ".";
  std::optional<std::string> dockerfile;
  std::vector<std::string> tags;
  // KEY=VALUE texts, checked like --env.
  std::vector<std::string> build_args;
  std::optional<std::string> target;
  bool no_cache = false;
};

// Declares the arguments on `command`; the values are filled in while it is parsed.
std::shared_ptr<ImageBuildOptions> add_image_build_options(CLI::App& command);

}  // namespace tarnel::cli
