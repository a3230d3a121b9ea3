/*
 * Wraps containerd's snapshot service, naming the snapshotter on every call: preparing an active
 * snapshot, reading a snapshot's mounts, committing an active one under a name, inspecting one and
 * removing one. The mounts returned by prepare and mounts are handed on untouched, for instance to
 * diff::apply, which fills them before commit seals the result. Statuses meaning "already there"
 * or "absent" become false, an empty optional or plain success instead of errors, so those steps
 * can be repeated.
 */
#include "guest-agent/containerd/snapshots.hpp"

#include <github.com/containerd/containerd/api/services/snapshots/v1/snapshots.grpc.pb.h>

namespace tarnel::agent::containerd::snapshots {
namespace api = ::containerd::services::snapshots::v1;

Result<Mounts> prepare(const Client& client, std::string_view snapshotter, std::string_view key,
                       std::string_view parent, const Labels& labels) {
  auto stub = api::Snapshots::NewStub(client.channel());
  api::PrepareSnapshotRequest request;
  request.set_snapshotter(std::string(snapshotter));
  request.set_key(std::string(key));
  // An empty parent asks for a snapshot with no parent, as for a base layer.
  request.set_parent(std::string(parent));
  request.mutable_labels()->insert(labels.begin(), labels.end());
  api::PrepareSnapshotResponse response;
  auto prepared = invoke(client, "prepare snapshot", [&](grpc::ClientContext* context) {
    return stub->Prepare(context, request, &response);
  });
  if (!prepared) return std::unexpected(prepared.error());
  // Moving the repeated field out of the response avoids copying each mount.
  return std::move(*response.mutable_mounts());
}

Result<Mounts> mounts(const Client& client, std::string_view snapshotter, std::string_view key) {
  auto stub = api::Snapshots::NewStub(client.channel());
  api::MountsRequest request;
  request.set_snapshotter(std::string(snapshotter));
  request.set_key(std::string(key));
  api::MountsResponse response;
  auto answered = invoke(client, "snapshot mounts", [&](grpc::ClientContext* context) {
    return stub->Mounts(context, request, &response);
  });
  if (!answered) return std::unexpected(answered.error());
  // As in prepare, the mounts are moved out of the response rather than copied.
  return std::move(*response.mutable_mounts());
}

Result<bool> commit(const Client& client, std::string_view snapshotter, std::string_view name,
                    std::string_view key, const Labels& labels) {
  auto stub = api::Snapshots::NewStub(client.channel());
  api::CommitSnapshotRequest request;
  request.set_snapshotter(std::string(snapshotter));
  request.set_name(std::string(name));
  request.set_key(std::string(key));
  request.mutable_labels()->insert(labels.begin(), labels.end());
  google::protobuf::Empty response;
  // ALREADY_EXISTS gives false, so a name that is already committed is reported rather than
  // raised; the active snapshot `key` is then left for the caller to deal with.
  return invoke_tolerating(
      client, "commit snapshot", grpc::StatusCode::ALREADY_EXISTS,
      [&](grpc::ClientContext* context) { return stub->Commit(context, request, &response); });
}

Result<std::optional<Info>> stat(const Client& client, std::string_view snapshotter,
                                 std::string_view key) {
  auto stub = api::Snapshots::NewStub(client.channel());
  api::StatSnapshotRequest request;
  request.set_snapshotter(std::string(snapshotter));
  request.set_key(std::string(key));
  api::StatSnapshotResponse response;
  auto found = invoke_tolerating(
      client, "stat snapshot", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Stat(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  // NOT_FOUND becomes an empty optional.
  if (!*found) return std::nullopt;
  const auto& info = response.info();
  return Info{info.name(),
              info.parent(),
              static_cast<Kind>(info.kind()),
              {info.labels().begin(), info.labels().end()}};
}

Result<void> remove(const Client& client, std::string_view snapshotter, std::string_view key) {
  auto stub = api::Snapshots::NewStub(client.channel());
  api::RemoveSnapshotRequest request;
  request.set_snapshotter(std::string(snapshotter));
  request.set_key(std::string(key));
  google::protobuf::Empty response;
  // NOT_FOUND counts as removed, so removing twice is harmless.
  auto removed = invoke_tolerating(
      client, "remove snapshot", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Remove(context, request, &response); });
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace tarnel::agent::containerd::snapshots
