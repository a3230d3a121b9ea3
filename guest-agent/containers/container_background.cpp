#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "guest-agent/containers/extra_process.hpp"
#include "guest-agent/containers/health_rules.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/restart_decision.hpp"
#include "guest-agent/containers/runtime_parts.hpp"
#include "guest-agent/containers/timestamp.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::Result;
using Status = ::containerd::v1::types::Status;

constexpr auto shutdown_grace = std::chrono::seconds(10);
constexpr auto shutdown_poll = std::chrono::milliseconds(50);
// A run shorter than this is restarted by a later pass, not by the one its exit brought
// forward, so that a container that fails at once restarts about once a pass instead of as
// fast as it can fail.
constexpr std::int64_t shortest_run_restarted_at_once = 1'000'000'000;

bool wants_running(const ContainerRecord& record) {
  const std::string policy = restart_policy(record.options);
  return !record.stopped && record.started > 0 &&
         (policy == "always" || policy == "unless-stopped");
}

}  // namespace

void ContainerRuntime::handle_exit(ContainerRecord& record, std::int64_t exit_code,
                                   std::int64_t exited_at) {
  // An exit that cannot be recorded (a full disk) keeps its task for the next pass.
  if (exited_at != record.finished && !note_exit(record, exit_code, exited_at)) return;
  const bool restart = should_restart(record.stopped, exit_code, restart_policy(record.options),
                                      record.restart_attempts);
  // The stopped task stays, so that the next pass comes back to it.
  if (restart && now_nanos() - record.started < shortest_run_restarted_at_once) return;
  (void)tasks::remove(client_, record.id);
  detach_networks(record);
  if (restart) {
    ++record.restart_attempts;
    if (auto started = start_task(record); !started) {
      common::log::warn(runtime_log_target, "restarting a container failed",
                        {{"id", record.id}, {"error", started.error().message()}});
      (void)records_.save(record);
    }
    return;
  }
  (void)records_.save(record);
  if (record.options.auto_remove) {
    if (auto removed = remove_everything(record, true); !removed) {
      common::log::warn(runtime_log_target, "removing a container after its exit failed",
                        {{"id", record.id}, {"error", removed.error().message()}});
      return;
    }
    publish(record, "destroy");
  }
}

void ContainerRuntime::reconcile() {
  removals_.prune();
  apply_health_results();
  auto containers = containerd::containers::list(client_);
  auto listed = tasks::list(client_);
  if (!containers || !listed) {
    common::log::warn(runtime_log_target, "reconciliation could not list containers",
                      {{"error", (!containers ? containers.error() : listed.error()).message()}});
    return;
  }
  std::map<std::string, tasks::Process> task_by_id;
  for (auto& task : *listed) task_by_id.emplace(task.id(), std::move(task));
  for (const auto& container : *containers) {
    auto loaded = records_.load(container.id());
    if (!loaded || !*loaded) continue;
    ContainerRecord& record = **loaded;
    if (record.boot_id != boot_id_) {
      // The VM has started afresh: nothing of the old networks is left.
      if (restart_policy(record.options) == "always") record.stopped = false;
      record.boot_id = boot_id_;
      record.addresses.clear();
      (void)records_.save(record);
    }
    const auto task = task_by_id.find(record.id);
    if (task == task_by_id.end()) {
      // After a reboot, or an agent that stopped its containers when it went down.
      if (wants_running(record)) {
        if (auto started = start_task(record); !started) {
          common::log::warn(runtime_log_target, "starting a container after a reboot failed",
                            {{"id", record.id}, {"error", started.error().message()}});
        }
      }
      continue;
    }
    switch (task->second.status()) {
      case Status::RUNNING:
      case Status::PAUSED:
      case Status::PAUSING:
        // A run this agent did not start (it was restarted): sessions may attach to it.
        if (attach_output(record)) begin_run(record);
        if (task->second.status() == Status::RUNNING) schedule_health(record);
        break;
      case Status::STOPPED:
        // A stop under way records the exit itself.
        if (!stopping_.contains(record.id)) {
          handle_exit(record, task->second.exit_status(), nanos_of(task->second.exited_at()));
        }
        break;
      default:
        break;
    }
  }
}

namespace {

// Runs one probe and leaves its outcome where the next reconciliation pass finds it.
asio::awaitable<void> run_probe(std::shared_ptr<ExecSession> session,
                                std::chrono::milliseconds time_limit,
                                std::shared_ptr<std::atomic<int>> outcome) {
  DiscardedOutput output;
  auto status = co_await run_extra_process(*session, {}, output, time_limit);
  *outcome = status && *status == 0 ? 1 : 0;
}

}  // namespace

void ContainerRuntime::schedule_health(const ContainerRecord& record) {
  const auto plan = health_plan(record.options);
  if (!plan) return;
  const std::int64_t now = now_nanos();
  {
    std::lock_guard lock(mutex_);
    if (probes_.contains(record.id)) return;
    const auto last = last_probe_.find(record.id);
    if (!probe_due(*plan, record.started, last == last_probe_.end() ? 0 : last->second, now))
      return;
    last_probe_[record.id] = now;
  }
  auto loaded = load(record.id);
  if (!loaded) return;
  auto process = exec_process_spec(loaded->spec, plan->argv, {}, "", std::nullopt, false);
  if (!process) return;
  auto session = prepare_process(*loaded, *process,
                                 {.tty = false, .takes_input = false, .kill_when_dropped = true});
  if (!session) return;
  Probe probe;
  probe.began = now;
  probe.run = common::Task::spawn(
      io_, "health probe",
      run_probe(std::move(*session),
                std::chrono::duration_cast<std::chrono::milliseconds>(plan->timeout),
                probe.outcome));
  std::lock_guard lock(mutex_);
  probes_.insert_or_assign(record.id, std::move(probe));
}

void ContainerRuntime::apply_health_results() {
  std::map<std::string, Probe> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (*it->second.outcome >= 0) {
        finished.insert(probes_.extract(it++));
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, probe] : finished) {
    auto loaded = records_.load(id);
    if (!loaded || !*loaded) continue;
    auto& record = **loaded;
    const auto plan = health_plan(record.options);
    // A probe of a process that has since been replaced says nothing about the new one.
    if (!plan || probe.began < record.started) continue;
    const bool changed = record_probe(record, *plan, *probe.outcome == 1);
    if (auto saved = records_.save(record); !saved) continue;
    if (changed) publish(record, "health_status: " + record.health_status);
  }
}

void ContainerRuntime::shutdown() {
  auto containers = containerd::containers::list(client_);
  if (!containers) {
    common::log::error(runtime_log_target,
                       "list containers during shutdown: " + containers.error().message());
    return;
  }
  auto listed = tasks::list(client_);
  std::set<std::string> with_task;
  for (const auto& task : listed.value_or(std::vector<tasks::Process>{}))
    with_task.insert(task.id());
  std::vector<ContainerRecord> stopping;
  for (const auto& container : *containers) {
    if (listed && !with_task.contains(container.id())) continue;
    auto loaded = records_.load(container.id());
    if (!loaded || !*loaded) {
      if (!loaded) {
        common::log::error(runtime_log_target, "load container " + container.id() +
                                                   " during shutdown: " + loaded.error().message());
      }
      continue;
    }
    stopping.push_back(std::move(**loaded));
  }
  // Every process gets its grace period at the same time; what is left after it is killed.
  for (const auto& record : stopping) {
    auto task = tasks::get(client_, record.id);
    if (task && is_live(*task)) (void)ask_to_end(client_, record.id, **task);
  }
  const auto deadline = std::chrono::steady_clock::now() + shutdown_grace;
  while (std::chrono::steady_clock::now() < deadline &&
         !std::ranges::all_of(stopping, [this](const ContainerRecord& record) {
           return has_ended(tasks::get(client_, record.id));
         })) {
    std::this_thread::sleep_for(shutdown_poll);
  }
  std::string failures;
  for (auto& record : stopping) {
    if (auto stopped = stop_task(record, std::chrono::seconds(0)); !stopped) {
      failures += (failures.empty() ? "" : "; ") +
                  ("stop container " + record.id + ": " + stopped.error().message());
    }
  }
  if (!failures.empty()) common::log::error(runtime_log_target, "container shutdown: " + failures);

  // What runs between calls ends with the containers.
  std::lock_guard lock(mutex_);
  for (auto& [id, point] : attach_points_) point->abandon();
  pumps_.clear();
  probes_.clear();
}

}  // namespace tarnel::agent
