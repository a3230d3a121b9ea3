/*
 * Answers queries about containers by joining the agent's own records with what containerd holds:
 * each container's spec and its task. References from clients are resolved to ids by full id, then
 * exact id or name, then a unique id prefix. load and load_all bundle a record, its parsed spec
 * and an optional task into Loaded, which view_of turns into the view that summary and inspect
 * output are built from. The cache of open log files and the event sink are the state guarded by
 * mutex_.
 */
#include "guest-agent/containers/container_runtime.hpp"

#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>

#include <algorithm>

#include "common/log.hpp"
#include "guest-agent/containerd/containers.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/containers/runtime_parts.hpp"

namespace tarnel::agent {

namespace tasks = containerd::tasks;
using common::fail;
using common::Result;
using nlohmann::json;

// records_ is rooted at the member settings_.root, not the moved-from parameter; cni_ and binds_
// likewise read from settings_.
ContainerRuntime::ContainerRuntime(boost::asio::any_io_executor io, containerd::Client client,
                                   Engine::Workers workers, const VolumeStore& volumes,
                                   const NetworkStore& networks, std::string boot_id,
                                   RuntimeSettings settings)
    : io_(std::move(io)),
      client_(std::move(client)),
      workers_(std::move(workers)),
      volumes_(volumes),
      networks_(networks),
      boot_id_(std::move(boot_id)),
      settings_(std::move(settings)),
      records_(settings_.root / "containers"),
      cni_(settings_.cni_plugins, settings_.cni_state),
      binds_(settings_.shares) {}

void ContainerRuntime::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  events_ = std::move(sink);
}

Result<std::shared_ptr<logs::LogFile>> ContainerRuntime::log_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Every caller asking for the same id shares one LogFile: the first call opens it in the
  // container's directory and caches it.
  if (auto open = logs_.find(id); open != logs_.end()) return open->second;
  auto opened = logs::LogFile::open(records_.directory_of(id));
  if (!opened) return std::unexpected(opened.error());
  logs_.emplace(id, *opened);
  return *opened;
}

Result<std::shared_ptr<logs::LogFile>> ContainerRuntime::log_for(const std::string& reference) {
  auto id = resolve_id(reference);
  if (!id) return std::unexpected(id.error());
  auto log = log_of(*id);
  if (!log) return log;
  auto task = tasks::get(client_, *id);
  // The log is marked finished when there is no task or the task has stopped, and also when the
  // task lookup itself fails.
  if (!task || !*task || (*task)->status() == ::containerd::v1::types::STOPPED) (*log)->finish();
  return log;
}

void ContainerRuntime::publish(const ContainerRecord& record, const std::string& action,
                               const std::map<std::string, std::string>& attributes) {
  // The sink is copied under the lock and used after the lock is released, so the copy keeps it
  // alive through a concurrent set_event_sink and its publish runs unlocked.
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = events_;
  }
  std::string details;
  // Example: attributes {exitCode: 0, signal: 9} are logged as "exitCode=0,signal=9", in the map's
  // key order.
  for (const auto& [key, value] : attributes) {
    details += (details.empty() ? "" : ",") + key + "=" + value;
  }
  common::log::info(
      runtime_log_target, "container event",
      {{"id", record.id}, {"name", record.name}, {"action", action}, {"attributes", details}});
  // Waiters are notified even when no sink is set.
  changes_.notify();
  if (!sink) return;
  ContainerEvent event{record.id, action, record.options.labels.value_or(Labels{})};
  event.attributes["name"] = record.name;
  event.attributes["image"] = record.options.image;
  // Caller attributes are applied last, so they override the name and image set just above.
  for (const auto& [key, value] : attributes) event.attributes[key] = value;
  sink->publish(event);
}

std::filesystem::path ContainerRuntime::netns_path(const std::string& id) const {
  return settings_.netns_dir / ("tn-" + id);
}

std::optional<ContainerRecord> ContainerRuntime::find_by_name(const std::string& name) const {
  for (auto& record : all_records()) {
    if (record.name == name) return std::move(record);
  }
  return std::nullopt;
}

Result<std::string> ContainerRuntime::resolve_id(const std::string& reference) const {
  // An empty reference would match every id as a prefix below, so it is rejected first.
  if (reference.empty()) return fail("No such container: ");
  // A well-formed full id with a record on disk is returned without reading every record.
  if (records_.holds_id(reference)) return reference;
  const auto records = all_records();
  // Exact id or name is tried across all records before prefixes, so a name that is also a prefix
  // of another id resolves to the named container.
  for (const auto& record : records) {
    if (record.id == reference || record.name == reference) return record.id;
  }
  std::vector<std::string> matches;
  for (const auto& record : records) {
    if (record.id.starts_with(reference)) matches.push_back(record.id);
  }
  // Example: prefix "ab" with ids starting "ab12" and "ab34" gives two matches and the ambiguity
  // error; with only one of them it resolves.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) return fail("multiple containers match " + reference);
  return fail("No such container: " + reference);
}

Result<ContainerRuntime::Loaded> ContainerRuntime::load(const std::string& reference) const {
  auto id = resolve_id(reference);
  if (!id) return std::unexpected(id.error());
  auto record = records_.load(*id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("No such container: " + reference);
  // spec stays an empty object when containerd has no container for the id, and task stays empty
  // when there is no task.
  Loaded loaded{std::move(**record), json::object(), std::nullopt};
  auto container = containerd::containers::get(client_, *id);
  if (!container) return std::unexpected(container.error());
  if (*container) loaded.spec = parse_spec(**container);
  auto task = tasks::get(client_, *id);
  if (!task) return std::unexpected(task.error());
  loaded.task = std::move(*task);
  return loaded;
}

std::string ContainerRuntime::state_of(const Loaded& loaded) const {
  if (loaded.task) return task_state(*loaded.task);
  // With no task, a container that has ever started is reported as exited; otherwise it is
  // reported as created.
  return loaded.record.started > 0 ? "exited" : "created";
}

ContainerView ContainerRuntime::view_of(const Loaded& loaded) const {
  ContainerView view{
      &loaded.record, &loaded.spec, state_of(loaded), {}, settings_.root / "volumes"};
  for (const auto& [name, aliases] : container_networks(loaded.record.options)) {
    // Networks named in the options that the store no longer finds are left out of the view.
    if (auto network = networks_.find(name)) view.networks.emplace(name, std::move(*network));
  }
  return view;
}

Result<json> ContainerRuntime::summary_of(const std::string& id) const {
  auto loaded = load(id);
  if (!loaded) return std::unexpected(loaded.error());
  return container_summary(view_of(*loaded));
}

Result<std::vector<ContainerRuntime::Loaded>> ContainerRuntime::load_all() const {
  auto containers = containerd::containers::list(client_);
  if (!containers) return std::unexpected(containers.error());
  auto listed_tasks = tasks::list(client_);
  if (!listed_tasks) return std::unexpected(listed_tasks.error());
  std::map<std::string, tasks::Process> task_by_id;
  // Tasks are indexed by id once, so each container finds its task without another containerd
  // call.
  for (auto& task : *listed_tasks) task_by_id.emplace(task.id(), std::move(task));
  std::vector<Loaded> loaded;
  for (const auto& container : *containers) {
    auto record = records_.load(container.id());
    if (!record || !*record) continue;  // not ours, or half made
    Loaded& one = loaded.emplace_back(std::move(**record), parse_spec(container), std::nullopt);
    if (auto task = task_by_id.find(container.id()); task != task_by_id.end())
      one.task = std::move(task->second);
  }
  // Sorted newest first, by creation time.
  std::ranges::sort(loaded, std::ranges::greater{},
                    [](const Loaded& one) { return one.record.created; });
  return loaded;
}

Result<json> ContainerRuntime::list(bool all) {
  auto loaded = load_all();
  if (!loaded) return std::unexpected(loaded.error());
  json summaries = json::array();
  for (const auto& one : *loaded) {
    const auto view = view_of(one);
    // Without all, only containers whose state is running are listed.
    if (!all && view.state != "running") continue;
    summaries.push_back(container_summary(view));
  }
  return summaries;
}

Result<json> ContainerRuntime::list_inspected() {
  auto loaded = load_all();
  if (!loaded) return std::unexpected(loaded.error());
  json listed = json::array();
  for (const auto& one : *loaded) {
    const auto view = view_of(one);
    listed.push_back({{"summary", container_summary(view)}, {"inspect", container_inspect(view)}});
  }
  return listed;
}

Result<json> ContainerRuntime::inspect(const std::string& reference) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  return container_inspect(view_of(*loaded));
}

Result<json> ContainerRuntime::stats(const std::string& reference) {
  auto id = resolve_id(reference);
  if (!id) return std::unexpected(id.error());
  auto metrics = tasks::metrics(client_, *id);
  if (!metrics) return std::unexpected(metrics.error());
  return decode_metrics(*metrics);
}

WaitProbe ContainerRuntime::probe(const std::string& id) const {
  WaitProbe probe;
  auto record = records_.load(id);
  // A missing or unreadable record returns the probe untouched; exists is set only past this
  // point.
  if (!record || !*record) return probe;
  probe.exists = true;
  probe.finished = (*record)->finished;
  probe.exit_code = (*record)->exit_code;
  // A failed task lookup is treated the same as having no task.
  auto task = tasks::get(client_, id);
  if (task && *task) {
    probe.has_task = true;
    probe.task_stopped = (*task)->status() == ::containerd::v1::types::STOPPED;
    probe.task_exit_status = (*task)->exit_status();
    probe.task_exited_at = nanos_of((*task)->exited_at());
  }
  return probe;
}

std::optional<std::string> ContainerRuntime::volume_user(const std::string& volume) const {
  for (const auto& record : all_records()) {
    for (const auto& mount : record.options.volumes) {
      // Returns the name of a container whose options mount this volume as a source.
      if (mount.source == volume) return record.name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ContainerRuntime::network_user(const NetworkRecord& network) const {
  for (const auto& record : all_records()) {
    if (container_networks(record.options).contains(network.name)) return record.name;
  }
  return std::nullopt;
}

json ContainerRuntime::network_members(const NetworkRecord& network) const {
  json members = json::object();
  for (const auto& record : all_records()) {
    if (!container_networks(record.options).contains(network.name)) continue;
    const auto address = record.addresses.find(network.name);
    members[record.id] = {
        {"Name", record.name},
        {"IPv4Address", address == record.addresses.end() ? "" : address->second + "/24"},
        {"IPv6Address", ""},
        {"EndpointID", record.id}};
  }
  return members;
}

}  // namespace tarnel::agent
