/*
 * Registers the container.* methods and system.prune, each running the runtime's blocking work on
 * the engine's worker pool. Most go through with_target or with_create_options, which decode
 * parameters and carry the call's lock into the pooled closure. Stop, restart and wait loop
 * instead: they read the runtime's change generation, probe on the pool, then wait for a newer
 * generation or a recheck timeout. exec streams a process's output through MethodOutput, and logs
 * find their file through RuntimeLogs.
 */
#include "guest-agent/methods/containers.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "common/blocking.hpp"
#include "guest-agent/containers/extra_process.hpp"
#include "guest-agent/containers/logs/logs_method.hpp"
#include "guest-agent/containers/timestamp.hpp"
#include "guest-agent/methods/in_process.hpp"
#include "guest-agent/rpc/blocking_output.hpp"
#include "guest-agent/rpc/params.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
using common::fail;
using common::Result;
using nlohmann::json;

// Seconds of grace for a stop or restart whose call gives no timeout.
constexpr std::int64_t default_stop_timeout = 10;
// Waiters are woken by the runtime's changes; they also look again this often, in case an exit
// went unheard (containerd restarting).
constexpr auto wait_recheck = std::chrono::seconds(2);

// A handler that decodes the shared parameters and runs `operation(runtime, options)` on the
// pool, holding the call's lock (if any) until it has really ended.
template <class Operation>
MethodHandler with_target(Engine& engine, ContainerRuntime& runtime, Operation operation) {
  // Engine and runtime are captured by reference, so both must outlive the registered handlers.
  return [&engine, &runtime, operation](const MethodCall& call) -> asio::awaitable<Result<json>> {
    // A decoding error is returned before any work reaches the pool.
    auto options = decode_target_options(call.params);
    if (!options) co_return std::unexpected(options.error());
    // Named, and by value: see on_workers. The runtime outlives the pool.
    auto blocking = [&runtime, operation, target = std::move(*options), lock = call.lock] {
      return operation(runtime, target);
    };
    co_return co_await common::on_workers(engine.workers(), std::move(blocking));
  };
}

// Like with_target, but decodes the creation parameters used by create and run.
template <class Operation>
MethodHandler with_create_options(Engine& engine, ContainerRuntime& runtime, Operation operation) {
  return [&engine, &runtime, operation](const MethodCall& call) -> asio::awaitable<Result<json>> {
    auto options = decode_create_options(call.params);
    if (!options) co_return std::unexpected(options.error());
    auto blocking = [&runtime, operation, create = std::move(*options), lock = call.lock] {
      return operation(runtime, create);
    };
    co_return co_await common::on_workers(engine.workers(), std::move(blocking));
  };
}

// With no timeout in the call, this gives 10 seconds.
std::int64_t timeout_of(const TargetOptions& options) {
  return options.timeout.value_or(default_stop_timeout);
}

// Hands a process's output to the method's output events; once the client has gone, the rest
// is read and dropped, so that the process never waits on it.
class MethodOutput final : public OutputTap {
 public:
  explicit MethodOutput(Output& output) : output_(output) {}
  asio::awaitable<void> publish(StdStream stream, std::string_view bytes) override {
    // Once a write fails, writable_ stays false and later pieces are dropped, so the process's
    // pipes keep draining.
    if (!writable_) co_return;
    std::string text(bytes);
    // (Not a conditional expression: g++ 12 miscompiles co_await in one.)
    if (stream == StdStream::err) {
      // The output's result converted to bool is false once the client has gone.
      writable_ = static_cast<bool>(co_await output_.err(std::move(text)));
    } else {
      writable_ = static_cast<bool>(co_await output_.out(std::move(text)));
    }
  }

 private:
  Output& output_;
  bool writable_ = true;
};

asio::awaitable<Result<json>> exec(Engine& engine, ContainerRuntime& runtime,
                                   const MethodCall& call) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  // The options are copied rather than moved, since stdin_data is still read below.
  auto prepare = [&runtime, target = *options] { return runtime.prepare_command(target); };
  auto session = co_await common::on_workers(engine.workers(), std::move(prepare));
  if (!session) co_return std::unexpected(session.error());
  MethodOutput output(call.output);
  // The prepared process runs from this coroutine, not on the pool, fed stdin_data and streaming
  // output until it exits.
  auto code = co_await run_extra_process(**session, options->stdin_data, output, std::nullopt);
  if (!code) co_return std::unexpected(code.error());
  co_return json{{"exit_code", *code}};
}

asio::awaitable<Result<json>> prune(Engine& engine, ContainerRuntime& runtime,
                                    const MethodCall& call) {
  auto blocking = [&engine, &runtime, lock = call.lock](const TextSink& sink,
                                                        std::stop_token) -> Result<json> {
    auto report = runtime.prune(sink);
    // The trimmer is requested whatever prune reported.
    engine.trimmer().request();
    return report;
  };
  co_return co_await on_workers_with_output(engine.workers(), call.output, std::move(blocking));
}

// Finds a container's log through the runtime, on the pool since it reads the records.
class RuntimeLogs final : public logs::LogLookup {
 public:
  RuntimeLogs(Engine& engine, ContainerRuntime& runtime) : engine_(engine), runtime_(runtime) {}

  asio::awaitable<Result<std::shared_ptr<logs::LogFile>>> find_log(
      std::string_view reference) override {
    // The reference is copied into a string, since the view may not outlive the pooled call.
    auto find = [&runtime = runtime_, reference = std::string(reference)] {
      return runtime.log_for(reference);
    };
    co_return co_await common::on_workers(engine_.workers(), std::move(find));
  }

 private:
  Engine& engine_;
  ContainerRuntime& runtime_;
};

json exit_object(std::int64_t code) { return json{{"exit_code", code}}; }

// Stop and restart give the process its grace period holding neither the runtime lock nor a
// worker, so that other calls go on and stops run side by side: the signal goes out under the
// lock, the wait for the exit is woken by the runtime's changes, and what follows (SIGKILL when
// the process is still there, the exit's record, the network, a new start) comes under the lock
// again.
asio::awaitable<Result<json>> stop_in_steps(Engine& engine, ContainerRuntime& runtime,
                                            const MethodCall& call, bool restart) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  const auto grace = std::chrono::seconds(timeout_of(*options));
  // The deadline is fixed before waiting for the lock, so time spent waiting counts against the
  // grace period.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::optional<StoppingSet::Ticket> ticket;
  {
    // The guard is held in a shared_ptr so the copyable closure can hold it; the lock is released
    // when both this scope and the closure have let go.
    const auto guard = std::make_shared<common::AsyncMutex::Guard>(co_await engine.lock().lock());
    auto signal = [&runtime, reference = options->id, restart, guard] {
      return runtime.signal_stop(reference, !restart);
    };
    auto signalled = co_await common::on_workers(engine.workers(), std::move(signal));
    if (!signalled) co_return std::unexpected(signalled.error());
    // The ticket is kept past the lock and supplies the task's id for the wait and the finish.
    ticket.emplace(std::move(*signalled));
  }
  for (;;) {
    // The generation is read before probing, so a change that lands between the probe and the wait
    // wakes it at once instead of being missed.
    const auto seen = runtime.changes().generation();
    auto look = [&runtime, id = ticket->id()] { return runtime.task_ended(id); };
    if (co_await common::on_workers(engine.workers(), std::move(look))) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Each wait lasts at most the remaining grace or 2 seconds, whichever is shorter.
    co_await runtime.changes().wait_after(
        seen, std::min<std::chrono::steady_clock::duration>(left, wait_recheck));
  }
  // Whether the task ended or the deadline passed, the finishing step takes the lock again.
  const auto guard = std::make_shared<common::AsyncMutex::Guard>(co_await engine.lock().lock());
  auto finish = [&runtime, id = ticket->id(), restart, guard] {
    return restart ? runtime.restart(id, 0) : runtime.stop(id, 0);
  };
  co_return co_await common::on_workers(engine.workers(), std::move(finish));
}

// Woken by the runtime's changes, and looks again every 2 seconds besides.
asio::awaitable<Result<json>> wait(Engine& engine, ContainerRuntime& runtime,
                                   const MethodCall& call) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  const std::string condition = options->condition;
  // An empty condition waits for an exit after the call began or a stopped task, but unlike
  // "not-running" does not return for a container with no task.
  if (condition != "removed" && condition != "" && condition != "not-running" &&
      condition != "next-exit") {
    co_return fail("unsupported wait condition");
  }
  auto resolve = [&runtime, reference = options->id] { return runtime.resolve_id(reference); };
  auto id = co_await common::on_workers(engine.workers(), std::move(resolve));
  if (!id) {
    // A reference that no longer resolves may still have a recorded removal, whose exit code is
    // returned only for the "removed" condition.
    if (auto removed = runtime.removals().find(options->id); removed && condition == "removed") {
      co_return exit_object(*removed);
    }
    co_return std::unexpected(id.error());
  }
  // Exits recorded before this moment are not taken as the exit being waited for.
  const std::int64_t began = now_nanos();
  for (;;) {
    const auto seen = runtime.changes().generation();
    auto look = [&runtime, id = *id] { return runtime.probe(id); };
    const WaitProbe probe = co_await common::on_workers(engine.workers(), std::move(look));
    if (!probe.exists) {
      if (auto removed = runtime.removals().find(*id)) co_return exit_object(*removed);
      co_return fail("No such container: " + options->id);
    }
    if (condition != "removed") {
      if (probe.finished >= began) co_return exit_object(probe.exit_code);
      if (probe.has_task && probe.task_stopped &&
          !(condition == "next-exit" && probe.task_exited_at < began)) {
        co_return exit_object(probe.task_exit_status);
      }
      // "not-running" returns at once for a container with no task, using its recorded exit code.
      if (!probe.has_task && condition == "not-running") co_return exit_object(probe.exit_code);
    }
    // For "removed" the loop ends only when the container is gone: with its removal's exit code,
    // or an error when none was recorded.
    co_await runtime.changes().wait_after(seen, wait_recheck);
  }
}

}  // namespace

// Handlers keep references to engine and runtime, so both must outlive the table.
void add_container_methods(MethodTable& table, Engine& engine, ContainerRuntime& runtime) {
  using R = ContainerRuntime;
  using T = TargetOptions;
  table.add("container.create",
            with_create_options(engine, runtime,
                                [](R& r, const CreateOptions& o) { return r.create(o); }));
  table.add("container.run", with_create_options(engine, runtime, [](R& r, const CreateOptions& o) {
              return r.run(o);
            }));
  table.add("container.list", with_target(engine, runtime, [](R& r, const T& o) {
              return r.list(o.all.value_or(true));
            }));
  table.add("container.inspect",
            with_target(engine, runtime, [](R& r, const T& o) { return r.inspect(o.id); }));
  table.add_in_process(
      std::string(list_inspected_method), true,
      with_target(engine, runtime, [](R& r, const T&) { return r.list_inspected(); }));
  table.add("container.start",
            with_target(engine, runtime, [](R& r, const T& o) { return r.start(o.id); }));
  // Stop and restart share stop_in_steps; the flag picks restart or stop as the last step.
  table.add("container.stop", [&engine, &runtime](const MethodCall& call) {
    return stop_in_steps(engine, runtime, call, false);
  });
  table.add("container.restart", [&engine, &runtime](const MethodCall& call) {
    return stop_in_steps(engine, runtime, call, true);
  });
  table.add("container.kill",
            with_target(engine, runtime, [](R& r, const T& o) { return r.kill(o.id, o.signal); }));
  table.add("container.pause",
            with_target(engine, runtime, [](R& r, const T& o) { return r.pause(o.id); }));
  table.add("container.resume",
            with_target(engine, runtime, [](R& r, const T& o) { return r.resume(o.id); }));
  table.add("container.rename",
            with_target(engine, runtime, [](R& r, const T& o) { return r.rename(o.id, o.name); }));
  table.add("container.remove", with_target(engine, runtime, [](R& r, const T& o) {
              return r.remove(o.id, o.force, o.volumes);
            }));
  table.add("container.stats",
            with_target(engine, runtime, [](R& r, const T& o) { return r.stats(o.id); }));
  table.add("container.wait",
            [&engine, &runtime](const MethodCall& call) { return wait(engine, runtime, call); });
  table.add("container.exec",
            [&engine, &runtime](const MethodCall& call) { return exec(engine, runtime, call); });
  // A single lookup is shared by every copy of the logs handler.
  auto lookup = std::make_shared<RuntimeLogs>(engine, runtime);
  table.add("container.logs",
            [lookup](const MethodCall& call) { return logs::container_logs(*lookup, call); });
  table.add("system.prune",
            [&engine, &runtime](const MethodCall& call) { return prune(engine, runtime, call); });
}

}  // namespace tarnel::agent
