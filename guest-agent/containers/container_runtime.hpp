#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/change_signal.hpp"
#include "common/error.hpp"
#include "common/task.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containers/attach_point.hpp"
#include "guest-agent/containers/cni.hpp"
#include "guest-agent/containers/container_events.hpp"
#include "guest-agent/containers/container_record.hpp"
#include "guest-agent/containers/container_view.hpp"
#include "guest-agent/containers/exec_session.hpp"
#include "guest-agent/containers/logs/log_file.hpp"
#include "guest-agent/containers/output_pump.hpp"
#include "guest-agent/containers/removal_history.hpp"
#include "guest-agent/containers/sessions/session_options.hpp"
#include "guest-agent/containers/shared_roots.hpp"
#include "guest-agent/containers/stopping_set.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/params.hpp"
#include "guest-agent/stores/networks.hpp"
#include "guest-agent/stores/volumes.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

struct SpecMount;

struct RuntimeSettings {
  std::filesystem::path root;  // the agent's state directory
  std::filesystem::path cni_plugins = "/usr/libexec/cni";
  std::filesystem::path cni_state = "/run/cni";
  std::filesystem::path netns_dir = "/run/netns";
  SharesSettings shares;
};

// What containerd and the record say about a container at one moment, for waiters.
struct WaitProbe {
  bool exists = false;
  std::int64_t finished = 0;  // the record's last exit, nanoseconds since the epoch
  std::int64_t exit_code = 0;
  bool has_task = false;
  bool task_stopped = false;
  std::int64_t task_exit_status = 0;
  std::int64_t task_exited_at = 0;
};

// The containers of the guest on containerd: every operation of the container methods, the
// reconciliation that follows up exits, restarts and health, and the shutdown. Operations
// block (containerd calls, CNI plugins) and run on worker threads; the changing ones and the
// reconciliation pass expect the caller to hold the runtime lock. What goes on between calls
// (reading output, health probes, finishing sessions) runs as coroutines on `io`; shutdown()
// ends them, and the runtime outlives them (it goes after `io` has stopped running).
class ContainerRuntime {
 public:
  // `workers` serve the blocking calls that sessions make (resizes, input ends).
  ContainerRuntime(boost::asio::any_io_executor io, containerd::Client client,
                   Engine::Workers workers, const VolumeStore& volumes,
                   const NetworkStore& networks, std::string boot_id, RuntimeSettings settings);

  void set_event_sink(std::shared_ptr<EventSink> sink);

  // Locked operations; each returns the container summary unless noted.
  common::Result<nlohmann::json> create(const CreateOptions& options);
  common::Result<nlohmann::json> run(const CreateOptions& options);
  common::Result<nlohmann::json> start(const std::string& reference);
  common::Result<nlohmann::json> stop(const std::string& reference, std::int64_t timeout);
  common::Result<nlohmann::json> restart(const std::string& reference, std::int64_t timeout);
  // The first step of a stop or restart that gives the process time to end without the lock:
  // marks the container stopped for good (`for_good`, a stop) and asks its process to end with
  // SIGTERM. The ticket keeps the reconciliation away from its exit until stop() or restart()
  // with no more grace has followed up (locked).
  common::Result<StoppingSet::Ticket> signal_stop(const std::string& reference, bool for_good);
  common::Result<nlohmann::json> kill(const std::string& reference, const std::string& signal);
  common::Result<nlohmann::json> pause(const std::string& reference);
  common::Result<nlohmann::json> resume(const std::string& reference);
  common::Result<nlohmann::json> rename(const std::string& reference, const std::string& name);
  // The removed container's id. With `volumes` (and always for a container removed at its
  // exit) its anonymous volumes go too, unless another container uses them.
  common::Result<nlohmann::json> remove(const std::string& reference, bool force, bool volumes);
  common::Result<nlohmann::json> list(bool all);
  common::Result<nlohmann::json> inspect(const std::string& reference);
  // Every container's summary and inspect object, from the one pass over containerd that a
  // list makes: an array of {"summary", "inspect"}. An inspect of its own per container would
  // ask containerd twice more for each.
  common::Result<nlohmann::json> list_inspected();
  // Removes stopped containers, then images no container uses; one line per removal.
  common::Result<nlohmann::json> prune(const std::function<void(std::string)>& output);
  // network.connect / network.disconnect, for a stopped container.
  common::Result<nlohmann::json> connect(const std::string& network, const std::string& reference,
                                         const std::vector<std::string>& aliases);
  common::Result<nlohmann::json> disconnect(const std::string& network,
                                            const std::string& reference);
  // Who stands in the way of removing a volume or network (empty when nobody).
  std::optional<std::string> volume_user(const std::string& volume) const;
  std::optional<std::string> network_user(const NetworkRecord& network) const;
  // The network object's `Containers`: each container on it, keyed by id.
  nlohmann::json network_members(const NetworkRecord& network) const;

  // Unlocked operations.
  // A command in a running container (container.exec), checked, registered with containerd
  // but not started; it is killed if still running when the session goes.
  common::Result<std::shared_ptr<ExecSession>> prepare_command(const TargetOptions& options);
  common::Result<nlohmann::json> stats(const std::string& reference);
  // The id of the container a reference names now, else the removal history's exit code.
  common::Result<std::string> resolve_id(const std::string& reference) const;
  WaitProbe probe(const std::string& id) const;
  // True once the container's main process has ended, or when it has none.
  bool task_ended(const std::string& id) const;
  // Notified whenever a container's process exits or the runtime announces an event: waiters
  // look again then instead of polling.
  common::ChangeSignal& changes() { return changes_; }
  // The log of the container a reference names; ended for followers unless its process runs.
  common::Result<std::shared_ptr<logs::LogFile>> log_for(const std::string& reference);
  const RemovalHistory& removals() const { return removals_; }
  // For sessions: where they attach to a container's main process, in any state.
  common::Result<std::shared_ptr<AttachPoint>> attach_point(const std::string& reference);
  // For sessions: a new process in a running container, checked as exec checks its
  // parameters, with the session environment; registered with containerd but not started.
  // What prepare_exec would refuse about the process's user, without making the process.
  common::Result<void> check_exec(const sessions::SessionOptions& options) const;
  common::Result<std::shared_ptr<ExecSession>> prepare_exec(
      const sessions::SessionOptions& options);

  // One reconciliation pass (locked): exits, restarts, reboots, output readers, health.
  void reconcile();
  // Stops every container at once, each with 10 seconds of grace, within 20 seconds (locked).
  void shutdown();

 private:
  struct Loaded;
  // What an extra process in a container is given.
  struct ProcessShape {
    bool tty = false;
    bool takes_input = false;
    bool kill_when_dropped = false;
  };
  common::Result<std::shared_ptr<ExecSession>> prepare_process(const Loaded& loaded,
                                                               const nlohmann::json& process,
                                                               ProcessShape shape);
  common::Result<Loaded> load(const std::string& reference) const;
  // Records why a start failed and the status Docker gives that, or removes a container that
  // was to go with its run.
  void note_failed_start(Loaded& loaded, const std::string& reason);
  // Every container of ours with its task, newest first.
  common::Result<std::vector<Loaded>> load_all() const;
  common::Result<nlohmann::json> summary_of(const std::string& id) const;
  ContainerView view_of(const Loaded& loaded) const;
  std::string state_of(const Loaded& loaded) const;

  common::Result<void> start_task(ContainerRecord& record);
  common::Result<void> attach_networks(ContainerRecord& record);
  void detach_networks(ContainerRecord& record);
  common::Result<void> refresh_hosts_files() const;
  common::Result<void> stop_task(ContainerRecord& record, std::chrono::seconds grace);
  // Records the exit, then announces it; nothing is announced when it cannot be recorded, unless
  // the container is to be removed at its exit.
  common::Result<void> note_exit(ContainerRecord& record, std::int64_t exit_code,
                                 std::int64_t exited_at);
  void handle_exit(ContainerRecord& record, std::int64_t exit_code, std::int64_t exited_at);
  common::Result<void> remove_everything(ContainerRecord& record, bool with_volumes);
  void remove_anonymous_volumes(const ContainerRecord& record);
  // True when it started reading the container's output (it was not read yet).
  bool attach_output(const ContainerRecord& record);
  void detach_output(const std::string& id);
  std::shared_ptr<AttachPoint> attach_point_of(const ContainerRecord& record);
  // A run of the main process has started: sessions attached to it get its input.
  void begin_run(const ContainerRecord& record);
  // The container's labels, name and image go with every event, then `attributes`.
  void publish(const ContainerRecord& record, const std::string& action,
               const std::map<std::string, std::string>& attributes = {});
  void schedule_health(const ContainerRecord& record);
  void apply_health_results();
  std::filesystem::path netns_path(const std::string& id) const;
  common::Result<std::shared_ptr<logs::LogFile>> log_of(const std::string& id);
  std::vector<ContainerRecord> all_records() const { return records_.list(); }
  std::optional<ContainerRecord> find_by_name(const std::string& name) const;
  // Makes the container's volumes where missing and adds their mounts: anonymous ones (those
  // asked for, and the image's VOLUMEs that nothing else is mounted on) under new names, noted
  // in the record as they are made. The mounts of volumes never filled and empty are returned.
  common::Result<std::vector<VolumeMount>> make_volumes(ContainerRecord& record,
                                                        const nlohmann::json& image_config,
                                                        std::vector<SpecMount>& mounts);
  // Fills those from the image's directories they are mounted on, once the root exists.
  common::Result<void> fill_volumes(const ContainerRecord& record,
                                    const std::vector<VolumeMount>& fresh);

  boost::asio::any_io_executor io_;
  containerd::Client client_;
  Engine::Workers workers_;
  const VolumeStore& volumes_;
  const NetworkStore& networks_;
  std::string boot_id_;
  RuntimeSettings settings_;
  RecordStore records_;
  CniRunner cni_;
  BindResolver binds_;
  RemovalHistory removals_;
  StoppingSet stopping_;
  common::ChangeSignal changes_;

  // Touched from worker threads and coroutines alike.
  mutable std::mutex mutex_;
  std::shared_ptr<EventSink> events_;
  std::map<std::string, std::shared_ptr<logs::LogFile>> logs_;
  std::map<std::string, OutputPump> pumps_;
  std::map<std::string, std::shared_ptr<AttachPoint>> attach_points_;
  struct Probe {
    std::int64_t began = 0;
    // Set by the probe's coroutine once it has ended: 1 passed, 0 failed.
    std::shared_ptr<std::atomic<int>> outcome = std::make_shared<std::atomic<int>>(-1);
    common::Task run;
  };
  std::map<std::string, Probe> probes_;
  std::map<std::string, std::int64_t> last_probe_;
};

}  // namespace tarnel::agent
