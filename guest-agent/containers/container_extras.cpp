#include "common/log.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/containers/extra_process.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/runtime_parts.hpp"

namespace tarnel::agent {

namespace tasks = containerd::tasks;
using common::fail;
using common::Result;
using nlohmann::json;

Result<std::int64_t> ContainerRuntime::exec(const TargetOptions& options,
                                            std::shared_ptr<OutputSink> sink,
                                            std::stop_token stop) {
  if (auto valid = validate_exec(options.command, options.env, options.workdir, options.user);
      !valid) {
    return std::unexpected(valid.error());
  }
  if (options.command.empty()) return fail("exec command is required");
  auto loaded = load(options.id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->task || loaded->task->status() != ::containerd::v1::types::RUNNING) {
    return fail("container is not running");
  }
  auto process = exec_process_spec(loaded->spec, options.command, options.env, options.workdir,
                                   options.user, false);
  if (!process) return std::unexpected(process.error());
  ExtraProcess request{loaded->record.id, std::move(*process), options.stdin_data, std::nullopt};
  return run_extra_process(client_, records_.directory_of(loaded->record.id) / "exec", request,
                           std::move(sink), std::move(stop));
}

Result<json> ContainerRuntime::prune(const std::function<void(std::string)>& output) {
  json removed_containers = json::array();
  for (auto& record : all_records()) {
    auto task = tasks::get(client_, record.id);
    if (!task) return std::unexpected(task.error());
    if (*task && (*task)->status() != ::containerd::v1::types::STOPPED) continue;
    if (*task) {
      if (auto stopped = stop_task(record, std::chrono::seconds(0)); !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    if (auto removed = remove_everything(record); !removed) return std::unexpected(removed.error());
    removed_containers.push_back(record.id);
    output("Removed container " + record.id + "\n");
  }
  json removed_images = json::array();
  auto images = containerd::images::list(client_);
  if (!images) return std::unexpected(images.error());
  for (const auto& image : *images) {
    auto users = containerd::containers::list(client_, {"image==" + image.name});
    if (!users) return std::unexpected(users.error());
    if (!users->empty()) continue;
    auto removed = containerd::images::remove(client_, image.name);
    if (!removed) return std::unexpected(removed.error());
    removed_images.push_back(image.name);
    output("Removed image " + image.name + "\n");
  }
  return json{{"containers_removed", removed_containers}, {"images_removed", removed_images}};
}

}  // namespace tarnel::agent
