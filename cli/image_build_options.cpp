/*
 * Declares the `image build` arguments on one ImageBuildOptions shared with the caller, which
 * reads it after parsing. At least one tag is required, and the context defaults to ".".
 */
#include "cli/image_build_options.hpp"

#include "cli/declare.hpp"
#include "cli/value_checks.hpp"

namespace tarnel::cli {

std::shared_ptr<ImageBuildOptions> add_image_build_options(CLI::App& command) {
  auto options = std::make_shared<ImageBuildOptions>();
  command.add_option("CONTEXT", options->context)->type_name("")->capture_default_str();
  command.add_option("-f,--file,--dockerfile", options->dockerfile)->type_name("DOCKERFILE");
  add_repeatable(command, "-t,--tag", options->tags, "TAGS")->required();
  add_repeatable(command, "--build-arg", options->build_args, "BUILD_ARGS")
      ->check(value_check(check_env));
  command.add_option("--target", options->target)->type_name("TARGET");
  command.add_flag("--no-cache", options->no_cache);
  return options;
}

}  // namespace tarnel::cli
