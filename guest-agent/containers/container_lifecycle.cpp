/*
 * Drives container runs through containerd tasks. start_task writes the resolver file, makes the
 * network namespace, starts the output pump, mounts the rootfs and settles the user. It then
 * creates the task while networks attach on another thread, saves the record, rewrites every
 * container's hosts file and starts the task. stop_task asks a live task to end, sends SIGKILL
 * after the grace period, records the exit through note_exit, then deletes the task and detaches
 * networks. The public methods load a record, call these steps and publish one event for each
 * change. The maps pumps_, attach_points_, logs_, probes_ and last_probe_ are touched only under
 * mutex_.
 */
#include <fcntl.h>
#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>
#include <github.com/containerd/containerd/api/services/tasks/v1/tasks.pb.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/containers/health_rules.hpp"
#include "guest-agent/containers/hosts_file.hpp"
#include "guest-agent/containers/name_service.hpp"
#include "guest-agent/containers/netns.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/oom.hpp"
#include "guest-agent/containers/process_exit.hpp"
#include "guest-agent/containers/process_user.hpp"
#include "guest-agent/containers/runtime_parts.hpp"
#include "guest-agent/containers/start_failure.hpp"
#include "guest-agent/containers/timestamp.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::fail;
using common::Result;
using nlohmann::json;
using Status = ::containerd::v1::types::Status;

// Interval between task polls. A 10-second grace, for example, allows about 200 polls.
constexpr auto stop_poll = std::chrono::milliseconds(50);
constexpr const char* cgroup_root = "/sys/fs/cgroup";
// After SIGKILL a task ends at once unless the machine is in trouble; this bounds the wait.
constexpr auto kill_limit = std::chrono::seconds(10);

// Polls until the task has stopped or `limit` passed; the stopped task, if it stopped.
std::optional<tasks::Process> wait_stopped(const containerd::Client& client, const std::string& id,
                                           std::chrono::steady_clock::duration limit) {
  // The deadline is fixed once. With a zero limit the task is checked exactly once before giving
  // up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto task = tasks::get(client, id);
    if (has_ended(task)) {
      // A task already deleted counts as stopped. It yields an empty Process, whose exit status
      // and exit time read as zero; note_exit then uses the current time.
      return *task ? std::move(*task) : std::optional<tasks::Process>(tasks::Process{});
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(stop_poll);
  }
}

std::string host_name_of(const ContainerRecord& record) {
  // Without a given hostname, the first 12 characters of the id are used.
  return record.options.hostname.value_or(record.id.substr(0, 12));
}

}  // namespace

// Networks attach in the order container_networks gives them, as eth0, eth1 and so on. On any
// failure, detach_networks takes down only networks already in record.addresses, plus the
// namespace. For example, a failure at the second network undoes the first.
Result<void> ContainerRuntime::attach_networks(ContainerRecord& record) {
  int index = 0;
  for (const auto& [name, aliases] : container_networks(record.options)) {
    auto network = networks_.find(name);
    if (!network) {
      detach_networks(record);
      return std::unexpected(network.error());
    }
    // Host ports are published once, through the first network.
    Attachment attachment{&*network, record.id, netns_path(record.id).string(),
                          "eth" + std::to_string(index),
                          index == 0 ? record.options.ports : std::vector<PortMapping>{}};
    // The address each network hands out is kept in the record. The hosts files and
    // detach_networks both depend on it.
    auto address = cni_.add(attachment);
    if (!address) {
      detach_networks(record);
      return std::unexpected(address.error());
    }
    record.addresses[name] = *address;
    ++index;
  }
  return {};
}

// Rebuilds each attachment exactly as attach_networks did, with the same index, interface name and
// ports, so the plugin can remove it. Failures are only logged, so the namespace is always removed
// and the addresses always cleared.
void ContainerRuntime::detach_networks(ContainerRecord& record) {
  int index = 0;
  for (const auto& [name, aliases] : container_networks(record.options)) {
    // Only what was attached: a network joined while the container was stopped never was.
    const bool attached = record.addresses.contains(name);
    auto network = networks_.find(name);
    if (attached && network) {
      Attachment attachment{&*network, record.id, netns_path(record.id).string(),
                            "eth" + std::to_string(index),
                            index == 0 ? record.options.ports : std::vector<PortMapping>{}};
      if (auto removed = cni_.remove(attachment); !removed) {
        common::log::warn(
            runtime_log_target, "taking a container off a network failed",
            {{"id", record.id}, {"network", name}, {"error", removed.error().message()}});
      }
    }
    // The index advances for every network, attached or not, so interface names keep matching
    // attach_networks.
    ++index;
  }
  if (auto removed = remove_netns(netns_path(record.id)); !removed) {
    common::log::warn(runtime_log_target, "removing a network namespace failed",
                      {{"id", record.id}, {"error", removed.error().message()}});
  }
  record.addresses.clear();
}

// Rewrites every container's hosts file from all records. Each file gets the gateway under the
// host alias, this container's own addresses, and every peer address on a network both share. For
// example, a container named "web" with hostname "abc" and alias "w" on network "n" gets its
// address mapped to abc, web and w. The first failed write stops the pass and leaves later files
// as they were.
Result<void> ContainerRuntime::refresh_hosts_files() const {
  const auto records = all_records();
  const auto host = guest_default_gateway();
  for (const auto& record : records) {
    std::vector<HostsEntry> entries;
    if (host) entries.push_back({*host, {std::string(host_alias)}});
    const auto networks = container_networks(record.options);
    for (const auto& [network, aliases] : networks) {
      const auto own = record.addresses.find(network);
      if (own == record.addresses.end()) continue;
      HostsEntry entry{own->second, {host_name_of(record)}};
      // The name is added only when it differs from the hostname, so it never appears twice.
      if (record.name != entry.names.front()) entry.names.push_back(record.name);
      entry.names.insert(entry.names.end(), aliases.begin(), aliases.end());
      entries.push_back(std::move(entry));
    }
    const auto links = record.options.links.value_or(std::map<std::string, std::string>{});
    for (const auto& peer : records) {
      if (peer.id == record.id) continue;
      for (const auto& [network, aliases] : container_networks(peer.options)) {
        const auto address = peer.addresses.find(network);
        // A peer is listed only if both containers are on the network and the peer has an address
        // there, meaning its run attached it.
        if (!networks.contains(network) || address == peer.addresses.end()) continue;
        HostsEntry entry{address->second, {peer.name}};
        entry.names.insert(entry.names.end(), aliases.begin(), aliases.end());
        // The names this container links the peer by are its own to see.
        for (const auto& [alias, target] : links) {
          if (target == peer.name) entry.names.push_back(alias);
        }
        entries.push_back(std::move(entry));
      }
    }
    const auto path = records_.directory_of(record.id) / "hosts";
    if (auto written = rewrite_mounted_file(path, render_hosts(entries)); !written) return written;
  }
  return {};
}

// Returns false when the log cannot be opened, when a pump already runs for this id, or when the
// pump cannot start. attach_point_of takes mutex_ itself, so it is called before the lock is taken
// here.
bool ContainerRuntime::attach_output(const ContainerRecord& record) {
  auto log = log_of(record.id);
  if (!log) {
    common::log::warn(runtime_log_target, "opening a container's log failed",
                      {{"id", record.id}, {"error", log.error().message()}});
    return false;
  }
  auto point = attach_point_of(record);
  std::lock_guard lock(mutex_);
  if (pumps_.contains(record.id)) return false;
  const auto dir = records_.directory_of(record.id);
  std::vector<OutputPipe> pipes{{dir / "stdout", StdStream::out}};
  // With a terminal only stdout exists, matching the pipes start_task asks the shim for.
  if (!record.options.tty) pipes.push_back({dir / "stderr", StdStream::err});
  auto pump = OutputPump::start(io_, std::move(pipes), *log, std::move(point));
  if (!pump) {
    common::log::warn(runtime_log_target, "reading a container's output failed",
                      {{"id", record.id}, {"error", pump.error().message()}});
    return false;
  }
  pumps_.emplace(record.id, std::move(*pump));
  return true;
}

// The attach point stays in attach_points_ and is only told to abandon. Only remove_everything
// erases it.
void ContainerRuntime::detach_output(const std::string& id) {
  std::lock_guard lock(mutex_);
  pumps_.erase(id);
  if (auto point = attach_points_.find(id); point != attach_points_.end()) {
    point->second->abandon();
  }
}

// One attach point per container, made on first use. operator[] inserts an empty pointer that is
// filled below under the same lock.
std::shared_ptr<AttachPoint> ContainerRuntime::attach_point_of(const ContainerRecord& record) {
  std::lock_guard lock(mutex_);
  auto& point = attach_points_[record.id];
  if (point) return point;
  auto make_process = [this, id = record.id, tty = record.options.tty] {
    return std::make_shared<MainProcess>(client_, id, workers_, changes_, tty);
  };
  // The exit of the current run, for attached clients. If waiting gives no exit, the exit code
  // saved in the record is read on the worker pool. Without a record the result is 1.
  auto exit_of_run = [this, id = record.id]() -> asio::awaitable<int> {
    auto exit = co_await wait_for_exit(client_, workers_, changes_, id, {});
    if (exit && *exit) co_return **exit;
    // The task is gone already: its exit was recorded before it was deleted.
    auto read = [this, id] { return records_.load(id); };
    auto stored = co_await common::on_workers(workers_, std::move(read));
    co_return stored&&* stored ? static_cast<int>((*stored)->exit_code) : 1;
  };
  point = std::make_shared<AttachPoint>(io_, record.options.tty, std::move(make_process),
                                        std::move(exit_of_run));
  return point;
}

// With stdin, the write end is opened without blocking. If that fails, it is logged and the attach
// point begins with an empty File, so the run goes on without input.
void ContainerRuntime::begin_run(const ContainerRecord& record) {
  common::File input;
  if (record.options.stdin) {
    // The shim reads the pipe from the task's creation on.
    const auto path = records_.directory_of(record.id) / "stdin";
    input = common::File(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!input) {
      common::log::warn(runtime_log_target, "opening a container's input failed",
                        {{"id", record.id}, {"error", std::strerror(errno)}});
    }
  }
  attach_point_of(record)->begin(std::move(input));
}

// Any leftover task from an earlier run is deleted first, so the create below does not meet an
// existing one.
Result<void> ContainerRuntime::start_task(ContainerRecord& record) {
  if (auto removed = tasks::remove(client_, record.id); !removed)
    return std::unexpected(removed.error());
  // The container's resolver follows the guest's as it is at each start.
  if (auto written = rewrite_mounted_file(records_.directory_of(record.id) / resolv_conf_file,
                                          container_resolv_conf(guest_resolv_conf()));
      !written) {
    return written;
  }
  // From here on, each failure removes the namespace again before returning.
  if (auto made = create_netns(netns_path(record.id)); !made) return made;
  // The pump is started before the task exists, and the log is restarted for the new run. A pump
  // that cannot start does not stop the run.
  attach_output(record);
  if (auto log = log_of(record.id)) (*log)->restart();
  auto rootfs = containerd::snapshots::mounts(client_, snapshotter_name, record.id);
  if (!rootfs) {
    (void)remove_netns(netns_path(record.id));
    return std::unexpected(rootfs.error());
  }
  // The user is settled against the container's own rootfs mounts, before the task is made.
  if (auto settled =
          settle_process_user(client_, record.id, record.options.user.value_or(""), *rootfs);
      !settled) {
    (void)remove_netns(netns_path(record.id));
    return settled;
  }
  const auto dir = records_.directory_of(record.id);
  tasks::api::CreateTaskRequest request;
  request.set_container_id(record.id);
  *request.mutable_rootfs() = *rootfs;
  request.set_terminal(record.options.tty);
  request.set_stdout((dir / "stdout").string());
  if (!record.options.tty) request.set_stderr((dir / "stderr").string());
  if (record.options.stdin) {
    // The stdin pipe is made only when input is wanted, and before the shim is told its path.
    if (auto made = make_pipe(dir / "stdin"); !made) {
      (void)remove_netns(netns_path(record.id));
      return made;
    }
    request.set_stdin((dir / "stdin").string());
  }

  // The network is wired while the task is made: both take a while, and the container's
  // process runs only once both are done (the task joins the namespace, which has its
  // interfaces before the start).
  auto wiring = std::async(std::launch::async, [&] { return attach_networks(record); });
  // The task is created while the other thread attaches networks. record is shared by reference,
  // and this thread does not touch it until get() returns.
  auto pid = tasks::create(client_, request);
  auto attached = wiring.get();
  auto undo_network = [&] { detach_networks(record); };
  // If only the task failed, the attached networks are detached. If only the attachment failed,
  // the new task is killed and deleted and the namespace removed. If both failed, only the
  // namespace is removed.
  if (!attached || !pid) {
    if (pid) {
      (void)tasks::kill(client_, record.id, SIGKILL, true);
      (void)tasks::remove(client_, record.id);
    }
    // A failed attachment has taken itself down; the namespace is left.
    if (attached) {
      undo_network();
    } else {
      (void)remove_netns(netns_path(record.id));
    }
    // When both fail, the attachment's error is reported.
    return std::unexpected(!attached ? attached.error() : pid.error());
  }
  auto undo_task = [&] {
    (void)tasks::kill(client_, record.id, SIGKILL, true);
    (void)tasks::remove(client_, record.id);
    undo_network();
  };
  // The hosts files are written from the records, this one's new addresses included.
  if (auto saved = records_.save(record); !saved) {
    undo_task();
    return saved;
  }
  if (auto refreshed = refresh_hosts_files(); !refreshed) {
    undo_task();
    return refreshed;
  }
  // A failed start kills and deletes the task and takes the networks down again, so nothing of the
  // run is left.
  if (auto started = tasks::start(client_, record.id); !started) {
    undo_task();
    return std::unexpected(started.error());
  }
  // Input and attach sessions begin only after the task has started. The run's fields are then
  // reset and saved a second time.
  begin_run(record);
  record.pid = *pid;
  record.started = now_nanos();
  record.boot_id = boot_id_;
  record.health_failures = 0;
  record.oom_killed = false;
  record.error.clear();
  // "starting" is set only when the options have a health plan; otherwise the status is empty.
  record.health_status = health_plan(record.options) ? "starting" : "";
  {
    std::lock_guard lock(mutex_);
    // Forgetting the last probe makes health checks of the new run start afresh.
    last_probe_.erase(record.id);
  }
  auto saved = records_.save(record);
  // The start event is published even if this last save fails; the save's result is what
  // start_task returns.
  publish(record, "start");
  return saved;
}

Result<json> ContainerRuntime::start(const std::string& reference) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  // A live task cannot be started again. A stopped task, or none, goes on.
  if (is_live(loaded->task)) return fail("container is already running");
  // A run that ended by itself (killed, or its process exited) may not have been followed up
  // yet: its exit is recorded and its network taken down before the new run attaches again.
  if (auto ended = stop_task(loaded->record, std::chrono::seconds(0)); !ended) {
    return std::unexpected(ended.error());
  }
  loaded->record.stopped = false;
  loaded->record.restart_attempts = 0;
  if (auto started = start_task(loaded->record); !started) {
    // A failed start is recorded on the container, or removes it when it was meant to go with its
    // run.
    note_failed_start(*loaded, started.error().message());
    return std::unexpected(started.error());
  }
  return summary_of(loaded->record.id);
}

void ContainerRuntime::note_failed_start(Loaded& loaded, const std::string& reason) {
  auto& record = loaded.record;
  // A container meant to go with its run goes when the run cannot begin: clients that asked for
  // that wait for the removal before they report the failure.
  if (record.options.auto_remove) {
    // Volumes go too. destroy is published only if the removal succeeded.
    if (remove_everything(record, true)) publish(record, "destroy");
    return;
  }
  // The exit code comes from the failure message and the program in args[0], with 255 when neither
  // tells a cause. The save result is ignored, and the caller still returns the start error.
  const std::string program = loaded.spec.value(json::json_pointer("/process/args/0"), "");
  constexpr int unknown_failure = 255;
  record.exit_code = start_failure_status(reason, program, unknown_failure);
  record.error = reason;
  (void)records_.save(record);
}

Result<void> ContainerRuntime::note_exit(ContainerRecord& record, std::int64_t exit_code,
                                         std::int64_t exited_at) {
  record.exit_code = exit_code;
  // An exit time of zero means none is known, so the current time is used.
  record.finished = exited_at > 0 ? exited_at : now_nanos();
  // Before the task is deleted, which takes its cgroup and the count with it.
  record.oom_killed = oom_killed(cgroup_root, cgroups_path_of(record.id));
  if (auto saved = records_.save(record); !saved) {
    common::log::error(runtime_log_target, "saving a container's exit failed",
                       {{"id", record.id}, {"error", saved.error().message()}});
    // A container removed at its exit needs no record of it: a full disk must not hold up the
    // removal, and the client waiting for it, until space is freed.
    if (!record.options.auto_remove) return saved;
  }
  // oom is published before die, matching the order given for container events.
  if (record.oom_killed) publish(record, "oom");
  publish(record, "die", {{"exitCode", std::to_string(exit_code)}});
  return {};
}

Result<void> ContainerRuntime::stop_task(ContainerRecord& record, std::chrono::seconds grace) {
  auto task = tasks::get(client_, record.id);
  if (!task) return std::unexpected(task.error());
  // A live task is asked to end and given the grace period. It is then killed with SIGKILL and
  // given up to 10 seconds more, and only then reported as not stopped.
  if (is_live(*task)) {
    if (auto asked = ask_to_end(client_, record.id, **task); !asked) return asked;
    auto stopped = wait_stopped(client_, record.id, grace);
    if (!stopped) {
      (void)tasks::kill(client_, record.id, SIGKILL, true);
      stopped = wait_stopped(client_, record.id, kill_limit);
    }
    if (!stopped) return fail("container " + record.name + " did not stop");
    // An exit that cannot be recorded keeps its task, whose status the next pass records.
    if (auto noted = note_exit(record, stopped->exit_status(), nanos_of(stopped->exited_at()));
        !noted) {
      return noted;
    }
  } else if (*task && (*task)->status() == Status::STOPPED &&
             nanos_of((*task)->exited_at()) != record.finished) {
    // Ended by itself, and not yet followed up by the reconciliation.
    if (auto noted = note_exit(record, (*task)->exit_status(), nanos_of((*task)->exited_at()));
        !noted) {
      return noted;
    }
  }
  // The task is deleted only after its exit is recorded. Networks come down after that, and the
  // record is saved without them.
  if (auto removed = tasks::remove(client_, record.id); !removed)
    return std::unexpected(removed.error());
  detach_networks(record);
  return records_.save(record);
}

Result<json> ContainerRuntime::stop(const std::string& reference, std::int64_t timeout) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  // The stopped flag is saved before the task is stopped, so it is on disk even if stopping fails.
  loaded->record.stopped = true;
  if (auto saved = records_.save(loaded->record); !saved) return std::unexpected(saved.error());
  if (auto stopped = stop_task(loaded->record, std::chrono::seconds(timeout)); !stopped) {
    return std::unexpected(stopped.error());
  }
  publish(loaded->record, "stop");
  // The summary is taken before any auto-removal, so the caller still gets the container's last
  // state.
  auto summary = summary_of(loaded->record.id);
  // Docker removes a container that was to go with its run however the run ended.
  if (loaded->record.options.auto_remove) {
    if (auto removed = remove_everything(loaded->record, true); !removed) {
      return std::unexpected(removed.error());
    }
    publish(loaded->record, "destroy");
  }
  return summary;
}

// Asks the task to end without waiting for it. The ticket is taken from the stopping set before
// the request, and for_good also saves the stopped flag. A container without a live task still
// gets its ticket.
Result<StoppingSet::Ticket> ContainerRuntime::signal_stop(const std::string& reference,
                                                          bool for_good) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  auto ticket = stopping_.enter(loaded->record.id);
  if (for_good) {
    loaded->record.stopped = true;
    if (auto saved = records_.save(loaded->record); !saved) return std::unexpected(saved.error());
  }
  if (is_live(loaded->task)) {
    if (auto asked = ask_to_end(client_, loaded->record.id, *loaded->task); !asked) {
      return std::unexpected(asked.error());
    }
  }
  return ticket;
}

bool ContainerRuntime::task_ended(const std::string& id) const {
  return has_ended(tasks::get(client_, id));
}

Result<json> ContainerRuntime::restart(const std::string& reference, std::int64_t timeout) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  // The old run is stopped with the given grace and its exit recorded before the new run starts.
  // start_task publishes start, and restart is published after it.
  if (auto stopped = stop_task(loaded->record, std::chrono::seconds(timeout)); !stopped) {
    return std::unexpected(stopped.error());
  }
  loaded->record.stopped = false;
  loaded->record.restart_attempts = 0;
  if (auto started = start_task(loaded->record); !started) return std::unexpected(started.error());
  publish(loaded->record, "restart");
  return summary_of(loaded->record.id);
}

Result<json> ContainerRuntime::kill(const std::string& reference, const std::string& signal) {
  // The signal name is parsed before the container is loaded, so a bad name fails without a
  // lookup.
  auto number = signal_number(signal);
  if (!number) return std::unexpected(number.error());
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  if (!is_live(loaded->task)) return fail("container is not running");
  if (auto killed = tasks::kill(client_, loaded->record.id, static_cast<std::uint32_t>(*number));
      !killed) {
    return std::unexpected(killed.error());
  }
  publish(loaded->record, "kill", {{"signal", signal}});
  return summary_of(loaded->record.id);
}

Result<json> ContainerRuntime::pause(const std::string& reference) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  // Only a RUNNING task can be paused; resume below accepts only PAUSED.
  if (!loaded->task || loaded->task->status() != Status::RUNNING)
    return fail("container is not running");
  if (auto paused = tasks::pause(client_, loaded->record.id); !paused)
    return std::unexpected(paused.error());
  publish(loaded->record, "pause");
  return summary_of(loaded->record.id);
}

Result<json> ContainerRuntime::resume(const std::string& reference) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->task || loaded->task->status() != Status::PAUSED)
    return fail("container is not paused");
  if (auto resumed = tasks::resume(client_, loaded->record.id); !resumed) {
    return std::unexpected(resumed.error());
  }
  publish(loaded->record, "unpause");
  return summary_of(loaded->record.id);
}

Result<json> ContainerRuntime::rename(const std::string& reference, const std::string& name) {
  // A new name that equals the container's current name passes the clash check, since the match is
  // itself.
  if (!common::is_object_name(name)) return fail("invalid container name");
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto other = find_by_name(name); other && other->id != loaded->record.id) {
    return fail("container name already exists");
  }
  const std::string old_name = std::exchange(loaded->record.name, name);
  // The record is saved before containerd's label changes. The update's field mask names only the
  // name label, so other labels stay as they are.
  if (auto saved = records_.save(loaded->record); !saved) return std::unexpected(saved.error());
  containerd::containers::Container container;
  container.set_id(loaded->record.id);
  (*container.mutable_labels())[name_label] = name;
  if (auto updated =
          containerd::containers::update(client_, container, {"labels." + std::string(name_label)});
      !updated) {
    return std::unexpected(updated.error());
  }
  (void)refresh_hosts_files();
  publish(loaded->record, "rename", {{"oldName", old_name}});
  return summary_of(loaded->record.id);
}

// Takes the log and attach point out of the maps under mutex_, then finishes them outside the
// lock. The attach point closes with the recorded exit code.
Result<void> ContainerRuntime::remove_everything(ContainerRecord& record, bool with_volumes) {
  detach_output(record.id);
  std::shared_ptr<logs::LogFile> log;
  std::shared_ptr<AttachPoint> point;
  {
    std::lock_guard lock(mutex_);
    probes_.erase(record.id);
    last_probe_.erase(record.id);
    if (auto found = logs_.find(record.id); found != logs_.end()) {
      log = std::move(found->second);
      logs_.erase(found);
    }
    if (auto found = attach_points_.find(record.id); found != attach_points_.end()) {
      point = std::move(found->second);
      attach_points_.erase(found);
    }
  }
  // Followers of the log and sessions attached end with the container.
  if (log) log->finish();
  if (point) point->close(static_cast<int>(record.exit_code));
  {
    // The network comes down while containerd removes the rest; both take a while.
    auto unwiring = std::async(std::launch::async, [&] { detach_networks(record); });
    if (auto removed = tasks::remove(client_, record.id); !removed)
      return std::unexpected(removed.error());
    if (auto removed = containerd::containers::remove(client_, record.id); !removed) return removed;
    if (auto removed = containerd::snapshots::remove(client_, snapshotter_name, record.id);
        !removed) {
      return removed;
    }
  }
  // The record goes before its volumes, and both go before removals_ is told.
  if (auto removed = records_.remove(record.id); !removed) return removed;
  // Before waiters for the removal hear of it.
  if (with_volumes) remove_anonymous_volumes(record);
  // removals_ is told before the hosts refresh, so waiters for the removal hear of it without
  // waiting for hosts files to be rewritten.
  removals_.note(record.id, record.name, record.exit_code);
  (void)refresh_hosts_files();
  return {};
}

Result<json> ContainerRuntime::remove(const std::string& reference, bool force, bool volumes) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  auto& record = loaded->record;
  if (is_live(loaded->task)) {
    // A running container is removed only with force. With force it is asked to end, killed at
    // once without grace, and its exit recorded before removal.
    if (!force) return fail("container is running");
    record.stopped = true;
    if (auto stopped = stop_task(record, std::chrono::seconds(0)); !stopped) {
      return std::unexpected(stopped.error());
    }
  }
  // Anonymous volumes go when asked for, or always for a container meant to go with its run.
  if (auto removed = remove_everything(record, volumes || record.options.auto_remove); !removed) {
    return std::unexpected(removed.error());
  }
  publish(record, "destroy");
  return json(record.id);
}

Result<json> ContainerRuntime::connect(const std::string& network, const std::string& reference,
                                       const std::vector<std::string>& aliases) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  // Networks attach only when a run starts, so they are changed only while no task is live; the
  // change takes effect at the next start.
  if (is_live(loaded->task)) {
    return fail(
        "changing networks of a running container is not supported; recreate or stop it first");
  }
  auto found = networks_.find(network);
  if (!found) return std::unexpected(found.error());
  auto& options = loaded->record.options;
  auto networks = container_networks(options);
  // Keys use the network's stored name, so a network given by another reference still gets one
  // entry. Connecting again to the same network replaces its aliases.
  networks[found->name] = aliases;
  options.networks = networks;
  // The changed options are validated before they are saved, so an invalid change is not stored.
  if (auto valid = validate_create_options(options); !valid) return std::unexpected(valid.error());
  if (auto saved = records_.save(loaded->record); !saved) return std::unexpected(saved.error());
  return summary_of(loaded->record.id);
}

Result<json> ContainerRuntime::disconnect(const std::string& network,
                                          const std::string& reference) {
  auto loaded = load(reference);
  if (!loaded) return std::unexpected(loaded.error());
  if (is_live(loaded->task)) {
    return fail(
        "changing networks of a running container is not supported; recreate or stop it first");
  }
  auto found = networks_.find(network);
  if (!found) return std::unexpected(found.error());
  auto& options = loaded->record.options;
  auto networks = container_networks(options);
  // Disconnecting from a network the container is not on is an error rather than doing nothing.
  if (networks.erase(found->name) == 0) {
    return fail("container " + loaded->record.name + " is not connected to network " + found->name);
  }
  options.networks = networks;
  if (auto saved = records_.save(loaded->record); !saved) return std::unexpected(saved.error());
  return summary_of(loaded->record.id);
}

}  // namespace tarnel::agent
