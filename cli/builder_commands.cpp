#include "cli/builder_commands.hpp"

#include "api/build.hpp"
#include "cli/builder_setup.hpp"
#include "cli/console.hpp"
#include "cli/interruptible.hpp"
#include "cli/result_rendering.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;

namespace {

asio::awaitable<common::Result<int>> set_up(Invocation invocation) {
  if (auto ready = co_await set_up_builder(invocation.vm_root); !ready)
    co_return std::unexpected(ready.error());
  auto shown = write_stdout(
      "Tarnel builder configured. Run eval \"$(tarnel docker-env)\" to select it in this "
      "shell.\n");
  if (!shown) co_return std::unexpected(shown.error());
  co_return 0;
}

}  // namespace

Action docker_env_action() {
  return [](Invocation invocation) -> asio::awaitable<common::Result<int>> {
    const auto environment = api::builder_environment(invocation.vm_root);
    auto shown = write_stdout(invocation.json ? json_line(nlohmann::json(environment))
                                              : api::shell_environment(environment));
    if (!shown) co_return std::unexpected(shown.error());
    co_return 0;
  };
}

Action builder_setup_action() {
  // Ctrl+C ends the Docker CLI with the client: it runs in a process group of its own, so the
  // terminal's signal reaches only the client.
  return [](Invocation invocation) {
    return interruptible(set_up(std::move(invocation)), ListenFailure::report);
  };
}

}  // namespace tarnel::cli
