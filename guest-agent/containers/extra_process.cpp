#include "guest-agent/containers/extra_process.hpp"

#include <fcntl.h>
#include <github.com/containerd/containerd/api/services/tasks/v1/tasks.pb.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/durable_file.hpp"
#include "common/random.hpp"
#include "common/stoppable_sleep.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/output_pump.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
namespace tasks = containerd::tasks;
using common::fail;
using common::Result;

// Output still in flight when the process has ended gets this long to arrive.
constexpr auto output_drain_limit = std::chrono::seconds(2);

// Removes the process's pipes and its record in containerd when the run is over.
struct Cleanup {
  const containerd::Client& client;
  std::string container_id;
  std::string exec_id;
  fs::path dir;
  bool registered = false;
  ~Cleanup() {
    if (registered) (void)tasks::remove_process(client, container_id, exec_id);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Feeds the input and closes it, so that the process sees its end. The shim holds the pipe
// open for reading once the process exists; without it there is nobody to feed.
void feed_stdin(const fs::path& pipe, const std::string& data) {
  common::File writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (writer && ::fcntl(writer.fd(), F_SETFL, 0) == 0) {
    (void)common::write_all(writer.fd(), std::as_bytes(std::span(data.data(), data.size())));
  }
}

}  // namespace

Result<std::int64_t> run_extra_process(const containerd::Client& client, const fs::path& work_dir,
                                       const ExtraProcess& request,
                                       std::shared_ptr<OutputSink> sink, std::stop_token stop) {
  const std::string exec_id = "exec-" + common::random_hex(8);
  const fs::path dir = work_dir / exec_id;
  if (auto made = make_directories(dir, 0700); !made) return std::unexpected(made.error());
  Cleanup cleanup{client, request.container_id, exec_id, dir};

  const bool terminal = request.process.value("terminal", false);
  std::vector<OutputPipe> pipes{{dir / "stdout", "stdout"}};
  if (!terminal) pipes.push_back({dir / "stderr", "stderr"});
  auto pump = OutputPump::start(pipes, std::move(sink), false);
  if (!pump) return std::unexpected(pump.error());

  tasks::api::ExecProcessRequest exec;
  exec.set_container_id(request.container_id);
  exec.set_exec_id(exec_id);
  exec.set_terminal(terminal);
  exec.set_stdout(pipes[0].path.string());
  if (!terminal) exec.set_stderr(pipes[1].path.string());
  const fs::path stdin_pipe = dir / "stdin";
  if (!request.stdin_data.empty()) {
    if (auto made = make_pipe(stdin_pipe); !made) return std::unexpected(made.error());
    exec.set_stdin(stdin_pipe.string());
  }
  exec.mutable_spec()->set_type_url(process_spec_type);
  exec.mutable_spec()->set_value(request.process.dump());
  if (auto made = tasks::exec(client, exec); !made) return std::unexpected(made.error());
  cleanup.registered = true;

  // The deadline and the caller's stop both end the wait; the process is then killed.
  std::stop_source wait_stop;
  std::stop_callback forward(stop, [&] { wait_stop.request_stop(); });
  bool timed_out = false;
  std::jthread deadline;
  if (request.time_limit) {
    deadline = std::jthread([&, limit = *request.time_limit](std::stop_token finished) {
      if (common::sleep_unless_stopped(finished, limit)) {
        timed_out = true;
        wait_stop.request_stop();
      }
    });
  }

  std::jthread waiter;
  Result<tasks::Exit> exit = fail("process did not start");
  {
    waiter = std::jthread(
        [&] { exit = tasks::wait(client, request.container_id, exec_id, wait_stop.get_token()); });
    if (auto started = tasks::start(client, request.container_id, exec_id); !started) {
      wait_stop.request_stop();
      waiter.join();
      return std::unexpected(started.error());
    }
    if (!request.stdin_data.empty()) feed_stdin(stdin_pipe, request.stdin_data);
    waiter.join();
  }
  deadline.request_stop();
  if (deadline.joinable()) deadline.join();
  if (!exit) {
    (void)tasks::kill(client, request.container_id, SIGKILL, false, exec_id);
    if (timed_out) return fail("process did not finish within its time limit");
    return std::unexpected(exit.error());
  }
  (*pump)->wait_ended(output_drain_limit);
  return static_cast<std::int64_t>(exit->status);
}

}  // namespace tarnel::agent
