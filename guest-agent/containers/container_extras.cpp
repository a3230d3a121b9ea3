/*
 * Runs extra processes inside running containers and prunes unused containers and images.
 * prepare_command builds a non-interactive command whose session kills it when dropped;
 * prepare_exec builds an interactive session that may have a terminal. Both validate the request,
 * load the container, and build the process spec with extra_process_spec. Both then hand off to
 * prepare_process, which makes a per-exec directory of named pipes, creates the ExecSession and
 * only then registers the process with containerd. check_exec runs just the user lookup ahead of a
 * session, and attach_point returns the shared attach point of a container found by reference.
 */
#include <fcntl.h>
#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>
#include <github.com/containerd/containerd/api/services/tasks/v1/tasks.pb.h>

#include "common/log.hpp"
#include "common/random.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/output_pump.hpp"
#include "guest-agent/containers/process_user.hpp"
#include "guest-agent/containers/runtime_parts.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {

namespace tasks = containerd::tasks;
using common::fail;
using common::Result;
using nlohmann::json;

namespace {

// The OCI process of an extra command, its user looked up in the files the container sees.
Result<json> extra_process_spec(const json& container_spec,
                                const std::optional<tasks::Process>& task,
                                const std::vector<std::string>& command,
                                const std::vector<std::string>& env, const std::string& workdir,
                                const std::string& user, bool tty) {
  // A user name is resolved only when one is given. The lookup reads the files the container sees
  // through the running task's pid, so a stopped container cannot resolve one. An empty user
  // passes no ProcessUser to exec_process_spec.
  std::optional<ProcessUser> resolved;
  if (!user.empty()) {
    if (!task) return fail("container is not running");
    auto found = running_container_user(task->pid(), user);
    if (!found) return std::unexpected(found.error());
    resolved = std::move(*found);
  }
  return exec_process_spec(container_spec, command, env, workdir, resolved, tty);
}

}  // namespace

// With no user to check, this succeeds without loading the container. Otherwise it fails just as
// extra_process_spec would, so a client can reject a bad user before opening a session.
Result<void> ContainerRuntime::check_exec(const sessions::SessionOptions& options) const {
  if (options.user.empty()) return {};
  auto loaded = load(options.id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->task) return fail("container is not running");
  auto user = running_container_user(loaded->task->pid(), options.user);
  if (!user) return std::unexpected(user.error());
  return {};
}

Result<std::shared_ptr<ExecSession>> ContainerRuntime::prepare_command(
    const TargetOptions& options) {
  if (auto valid = validate_exec(options.command, options.env, options.workdir, options.user);
      !valid) {
    return std::unexpected(valid.error());
  }
  // validate_exec does not reject an empty command, so that case is checked here.
  if (options.command.empty()) return fail("exec command is required");
  auto loaded = load(options.id);
  if (!loaded) return std::unexpected(loaded.error());
  auto process = extra_process_spec(loaded->spec, loaded->task, options.command, options.env,
                                    options.workdir, options.user, false);
  if (!process) return std::unexpected(process.error());
  // Input is wired only when stdin_data is non-empty. kill_when_dropped makes the process end with
  // its session, so an abandoned command does not keep running.
  return prepare_process(
      *loaded, *process,
      {.tty = false, .takes_input = !options.stdin_data.empty(), .kill_when_dropped = true});
}

// The reference is resolved to an id first. A record that is then missing gives a "No such
// container" error rather than a load error.
Result<std::shared_ptr<AttachPoint>> ContainerRuntime::attach_point(const std::string& reference) {
  auto id = resolve_id(reference);
  if (!id) return std::unexpected(id.error());
  auto record = records_.load(*id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("No such container: " + reference);
  return attach_point_of(**record);
}

namespace {

// A pipe of the new process, open for reading before the shim opens it for writing.
Result<common::File> output_pipe(const std::filesystem::path& path) {
  // The reader is opened with O_NONBLOCK, so the open returns at once instead of waiting for the
  // shim to open the write end.
  if (auto made = make_pipe(path); !made) return std::unexpected(made.error());
  common::File reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return std::unexpected(common::Error::last_os_error("opening " + path.string()));
  return reader;
}

}  // namespace

Result<std::shared_ptr<ExecSession>> ContainerRuntime::prepare_exec(
    const sessions::SessionOptions& options) {
  if (auto valid = validate_exec(options.command, options.env, options.workdir, options.user);
      !valid) {
    return std::unexpected(valid.error());
  }
  if (options.command.empty()) return fail("exec command is required");
  auto loaded = load(options.id);
  if (!loaded) return std::unexpected(loaded.error());
  auto process = extra_process_spec(loaded->spec, loaded->task, options.command,
                                    sessions::session_environment(options.env), options.workdir,
                                    options.user, options.tty);
  if (!process) return std::unexpected(process.error());
  // The console size is set only with a terminal and two positive dimensions. For example, width
  // 80 with height 0 leaves the process's default size.
  if (options.tty && options.width > 0 && options.height > 0) {
    (*process)["consoleSize"] = {{"height", options.height}, {"width", options.width}};
  }
  return prepare_process(
      *loaded, *process,
      {.tty = options.tty, .takes_input = options.stdin, .kill_when_dropped = false});
}

Result<std::shared_ptr<ExecSession>> ContainerRuntime::prepare_process(const Loaded& loaded,
                                                                       const json& process,
                                                                       ProcessShape shape) {
  // Only a RUNNING task can take an extra process; a paused or stopped one is refused.
  if (!loaded.task || loaded.task->status() != ::containerd::v1::types::RUNNING) {
    return fail("container is not running");
  }
  // The exec id is "exec-" plus random hex. The last field holds the program, taken from args[0],
  // or left empty when args is empty.
  ExecSession::Made made{
      loaded.record.id,
      "exec-" + common::random_hex(8),
      {},
      shape.tty,
      shape.takes_input,
      {},
      {},
      shape.kill_when_dropped,
      process.at("args").empty() ? std::string() : process.at("args")[0].get<std::string>()};
  // Each exec gets its own directory under the container's record directory, so pipe names never
  // clash between sessions.
  made.dir = records_.directory_of(made.container_id) / "exec" / made.exec_id;
  if (auto created = make_directories(made.dir, 0700); !created) {
    return std::unexpected(created.error());
  }
  tasks::api::ExecProcessRequest request;
  request.set_container_id(made.container_id);
  request.set_exec_id(made.exec_id);
  request.set_terminal(shape.tty);
  request.set_stdout((made.dir / "stdout").string());
  // With a terminal, only stdout is wired, since the terminal carries both streams. stdin is wired
  // only when input is taken.
  if (!shape.tty) request.set_stderr((made.dir / "stderr").string());
  if (shape.takes_input) request.set_stdin((made.dir / "stdin").string());
  request.mutable_spec()->set_type_url(process_spec_type);
  request.mutable_spec()->set_value(process.dump());

  // From here on the session removes the directory and the process's record when it goes.
  auto out = output_pipe(made.dir / "stdout");
  // With a terminal there is no stderr pipe, so err holds an empty File and the check below
  // passes.
  auto err = shape.tty ? Result<common::File>(common::File()) : output_pipe(made.dir / "stderr");
  auto input = shape.takes_input ? make_pipe(made.dir / "stdin") : Result<void>();
  if (out) made.out = std::move(*out);
  if (err) made.err = std::move(*err);
  // The session is built before any error is returned, so its cleanup owns the directory from here
  // on. Pipes that failed to open are simply not moved into it.
  auto session = std::make_shared<ExecSession>(client_, workers_, changes_, std::move(made));
  if (!out) return std::unexpected(out.error());
  if (!err) return std::unexpected(err.error());
  if (!input) return std::unexpected(input.error());
  // containerd learns of the process only after its output pipes have readers open. The process is
  // registered here but not started.
  if (auto registered = tasks::exec(client_, request); !registered) {
    return std::unexpected(registered.error());
  }
  return session;
}

// Removes each container whose task is stopped or absent, then each image no remaining container
// refers to. The output callback reports each removal. The first error aborts the prune, and
// removals already done stay done.
Result<json> ContainerRuntime::prune(const std::function<void(std::string)>& output) {
  json removed_containers = json::array();
  for (auto& record : all_records()) {
    auto task = tasks::get(client_, record.id);
    if (!task) return std::unexpected(task.error());
    // A record with no task at all counts as stopped and is removed.
    if (*task && (*task)->status() != ::containerd::v1::types::STOPPED) continue;
    if (*task) {
      // With zero grace, stop_task on a stopped task only records an exit not yet recorded,
      // deletes the task and takes down its network.
      if (auto stopped = stop_task(record, std::chrono::seconds(0)); !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    // Volumes are not removed here, so anonymous volumes outlive the pruned container.
    if (auto removed = remove_everything(record, false); !removed) {
      return std::unexpected(removed.error());
    }
    removed_containers.push_back(record.id);
    output("Removed container " + record.id + "\n");
  }
  json removed_images = json::array();
  auto images = containerd::images::list(client_);
  if (!images) return std::unexpected(images.error());
  for (const auto& image : *images) {
    // An image is kept if any containerd container names it, so containers skipped above keep
    // their images.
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
