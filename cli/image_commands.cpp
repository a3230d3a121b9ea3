/*
 * Registers the `image` command group. `build` runs locally with its own options. Pull, list,
 * inspect and remove each become a request to the daemon method with the same dotted name.
 */
#include "cli/commands.hpp"
#include "cli/declare.hpp"
#include "cli/image_build.hpp"
#include "cli/image_build_options.hpp"

namespace tarnel::cli {

void add_image_commands(CLI::App& root, Registry& registry) {
  auto& image = add_group(root, "image", "Pull and manage container images");
  auto& build = add_command(
      image, "build", "Build a local directory using BuildKit (requires Docker CLI + Buildx)");
  // The action owns the options that the parser fills in.
  registry.actions[&build] = [options = add_image_build_options(build)](Invocation invocation) {
    return run_image_build(std::move(invocation), *options);
  };
  // IMAGE and the -f/--force flag fill the request's `image` and `force` members.
  RequestCommand(add_command(image, "pull"), registry, "image.pull")
      .text_argument("IMAGE", "image");
  RequestCommand(add_command(image, "list", "", {"ls"}), registry, "image.list");
  RequestCommand(add_command(image, "inspect"), registry, "image.inspect")
      .text_argument("IMAGE", "image");
  RequestCommand(add_command(image, "remove", "", {"rm"}), registry, "image.remove")
      .text_argument("IMAGE", "image")
      .flag("-f,--force", "force");
}

}  // namespace tarnel::cli
