/*
 * Wraps containerd's task service for the agent: each function builds a request, makes a stub on
 * the client's channel, and runs the call through invoke or invoke_tolerating, which turn a gRPC
 * status into a Result. Calls that answer nothing share simple_call, and the two deletes share
 * delete_with, which, like get, maps NOT_FOUND to an empty optional instead of an error. Only wait
 * manages its own client context, so that a stop request can cancel its blocking call.
 */
#include "guest-agent/containerd/tasks.hpp"

#include <github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h>

namespace tarnel::agent::containerd::tasks {
namespace {

// Each call below makes its own stub on the client's channel, so no stub is shared between calls.
std::unique_ptr<api::Tasks::Stub> stub_for(const Client& client) {
  return api::Tasks::NewStub(client.channel());
}

// Serves remove and remove_process, whose requests differ but whose answers are both
// DeleteResponse; `method` is the pointer to the stub member to call. NOT_FOUND gives an empty
// optional, any other failure an error, and success the exit status with its exit time cut to
// whole Unix seconds.
Result<std::optional<Exit>> delete_with(const Client& client, std::string_view operation,
                                        const auto& request, auto method) {
  auto stub = stub_for(client);
  api::DeleteResponse response;
  auto found = invoke_tolerating(
      client, operation, grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return ((*stub).*method)(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  // found is false when the call ended with NOT_FOUND, which means the task or process is absent,
  // not that the call failed.
  if (!*found) return std::nullopt;
  return Exit{response.exit_status(), response.exited_at().seconds()};
}

// For the calls that take a container id and answer nothing.
template <class Request, class Method>
Result<void> simple_call(const Client& client, std::string_view operation, const Request& request,
                         Method method) {
  auto stub = stub_for(client);
  google::protobuf::Empty response;
  // The Empty response only gives the stub somewhere to write; success or failure comes from the
  // status alone.
  return invoke(client, operation, [&](grpc::ClientContext* context) {
    return ((*stub).*method)(context, request, &response);
  });
}

}  // namespace

// The caller's request is sent as it is; only the pid of the created process is read back.
Result<std::uint32_t> create(const Client& client, const api::CreateTaskRequest& request) {
  auto stub = stub_for(client);
  api::CreateTaskResponse response;
  auto created = invoke(client, "create task", [&](grpc::ClientContext* context) {
    return stub->Create(context, request, &response);
  });
  if (!created) return std::unexpected(created.error());
  return response.pid();
}

// An empty exec_id, the default, names the task's init process; any other names a process added
// with exec.
Result<std::uint32_t> start(const Client& client, std::string_view container_id,
                            std::string_view exec_id) {
  auto stub = stub_for(client);
  api::StartRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  api::StartResponse response;
  auto started = invoke(client, "start task", [&](grpc::ClientContext* context) {
    return stub->Start(context, request, &response);
  });
  if (!started) return std::unexpected(started.error());
  return response.pid();
}

Result<void> exec(const Client& client, const api::ExecProcessRequest& request) {
  return simple_call(client, "exec process", request, &api::Tasks::Stub::Exec);
}

// An unknown container or exec id answers NOT_FOUND, which becomes an empty optional rather than
// an error.
Result<std::optional<Process>> get(const Client& client, std::string_view container_id,
                                   std::string_view exec_id) {
  auto stub = stub_for(client);
  api::GetRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  api::GetResponse response;
  auto found = invoke_tolerating(
      client, "get task", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Get(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return std::move(*response.mutable_process());
}

// The request sets no filter, and each task in the answer is copied into the returned vector.
Result<std::vector<Process>> list(const Client& client) {
  auto stub = stub_for(client);
  api::ListTasksRequest request;
  api::ListTasksResponse response;
  auto listed = invoke(client, "list tasks", [&](grpc::ClientContext* context) {
    return stub->List(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  return std::vector<Process>(response.tasks().begin(), response.tasks().end());
}

// signal is a raw signal number, for example 15 for SIGTERM on Linux.
Result<void> kill(const Client& client, std::string_view container_id, std::uint32_t signal,
                  bool all, std::string_view exec_id) {
  api::KillRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  request.set_signal(signal);
  request.set_all(all);
  return simple_call(client, "kill task", request, &api::Tasks::Stub::Kill);
}

// With only a container id the task itself is deleted; remove_process adds an exec id to delete
// one exec'd process.
Result<std::optional<Exit>> remove(const Client& client, std::string_view container_id) {
  api::DeleteTaskRequest request;
  request.set_container_id(std::string(container_id));
  return delete_with(client, "delete task", request, &api::Tasks::Stub::Delete);
}

Result<std::optional<Exit>> remove_process(const Client& client, std::string_view container_id,
                                           std::string_view exec_id) {
  api::DeleteProcessRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  return delete_with(client, "delete process", request, &api::Tasks::Stub::DeleteProcess);
}

Result<void> pause(const Client& client, std::string_view container_id) {
  api::PauseTaskRequest request;
  request.set_container_id(std::string(container_id));
  return simple_call(client, "pause task", request, &api::Tasks::Stub::Pause);
}

Result<void> resume(const Client& client, std::string_view container_id) {
  api::ResumeTaskRequest request;
  request.set_container_id(std::string(container_id));
  return simple_call(client, "resume task", request, &api::Tasks::Stub::Resume);
}

Result<void> resize(const Client& client, std::string_view container_id, std::string_view exec_id,
                    std::uint32_t width, std::uint32_t height) {
  api::ResizePtyRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  request.set_width(width);
  request.set_height(height);
  return simple_call(client, "resize terminal", request, &api::Tasks::Stub::ResizePty);
}

Result<void> close_stdin(const Client& client, std::string_view container_id,
                         std::string_view exec_id) {
  api::CloseIORequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  request.set_stdin(true);
  return simple_call(client, "close stdin", request, &api::Tasks::Stub::CloseIO);
}

Result<google::protobuf::Any> metrics(const Client& client, std::string_view container_id) {
  auto stub = stub_for(client);
  api::MetricsRequest request;
  // For container id "web" the filter reads id==web, so only tasks with that id are measured.
  request.add_filters("id==" + std::string(container_id));
  api::MetricsResponse response;
  auto measured = invoke(client, "task metrics", [&](grpc::ClientContext* context) {
    return stub->Metrics(context, request, &response);
  });
  if (!measured) return std::unexpected(measured.error());
  // A successful call with no entries means nothing matched the filter, and that is reported as a
  // failure rather than an empty Any.
  if (response.metrics().empty())
    return common::fail("no metrics for task " + std::string(container_id));
  return response.metrics(0).data();
}

Result<Exit> wait(const Client& client, std::string_view container_id, std::string_view exec_id,
                  std::stop_token stop) {
  auto stub = stub_for(client);
  api::WaitRequest request;
  request.set_container_id(std::string(container_id));
  request.set_exec_id(std::string(exec_id));
  api::WaitResponse response;
  // Wait blocks for as long as the process runs, so it gets its own context instead of going
  // through invoke, which lets the stop callback below reach it.
  auto context = client.context();
  // TryCancel runs when stop is requested while Wait blocks, or at once if it already was; the
  // callback is unregistered when cancel leaves scope, before context is destroyed.
  std::stop_callback cancel(stop, [&context] { context->TryCancel(); });
  auto status = stub->Wait(context.get(), request, &response);
  // A cancelled wait also ends here, as an error made by rpc_error.
  if (!status.ok()) return std::unexpected(rpc_error("wait for task", status));
  return Exit{response.exit_status(), response.exited_at().seconds()};
}

}  // namespace tarnel::agent::containerd::tasks
