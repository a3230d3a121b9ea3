/*
 * Wraps containerd's content store: listing and aborting ingests, reading blob info, updating
 * labels, deleting, streamed reads and streamed writes. A Writer keeps one bidirectional Write
 * call in its Stream. open sends STAT to learn the resume offset, write sends WRITE messages at
 * the running offset, and commit sends COMMIT and closes the call. Destroying an uncommitted
 * Writer cancels the call and aborts its ingest. write_blob chains these steps for one blob held
 * in memory.
 */
#include "guest-agent/containerd/content.hpp"

#include <fmt/format.h>
#include <github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h>

#include "common/random.hpp"
#include "guest-agent/containerd/interrupted_work.hpp"

namespace tarnel::agent::containerd::content {
namespace api = ::containerd::services::content::v1;

namespace {

// Large enough to keep round trips few, small enough to keep memory flat.
constexpr std::size_t chunk_bytes = 1024 * 1024;

}  // namespace

// Refs start with own_work_prefix, so the agent's own ingests can be matched by that prefix. The
// random suffix keeps two writes of the same thing apart.
std::string ingest_ref(std::string_view what) {
  return fmt::format("{}{}-{}", own_work_prefix, what, common::random_hex(8));
}

Result<std::vector<std::string>> ingest_refs(const Client& client) {
  auto stub = api::Content::NewStub(client.channel());
  api::ListStatusesRequest request;
  api::ListStatusesResponse response;
  auto listed = invoke(client, "list content ingests", [&](grpc::ClientContext* context) {
    return stub->ListStatuses(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> refs;
  // Only the refs are kept from each status.
  for (const auto& status : response.statuses()) refs.push_back(status.ref());
  return refs;
}

Result<void> abort_ingest(const Client& client, const std::string& ref) {
  auto stub = api::Content::NewStub(client.channel());
  api::AbortRequest request;
  request.set_ref(ref);
  google::protobuf::Empty response;
  // An ingest that is already gone counts as aborted.
  auto aborted = invoke_tolerating(
      client, "abort content write", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Abort(context, request, &response); });
  if (!aborted) return std::unexpected(aborted.error());
  return {};
}

Result<std::optional<Info>> info(const Client& client, std::string_view digest) {
  auto stub = api::Content::NewStub(client.channel());
  api::InfoRequest request;
  request.set_digest(std::string(digest));
  api::InfoResponse response;
  auto found = invoke_tolerating(
      client, "content info", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Info(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  const auto& blob = response.info();
  // The labels are copied into the agent's own map type.
  return Info{blob.digest(), blob.size(), {blob.labels().begin(), blob.labels().end()}};
}

Result<void> update_labels(const Client& client, std::string_view digest, const Labels& labels) {
  auto stub = api::Content::NewStub(client.channel());
  api::UpdateRequest request;
  request.mutable_info()->set_digest(std::string(digest));
  for (const auto& [name, value] : labels) {
    // A label with an empty value is not set, but its path still goes into the mask, so containerd
    // clears it. For example, {"a": "1", "b": ""} sets a and removes b.
    if (!value.empty()) (*request.mutable_info()->mutable_labels())[name] = value;
    request.mutable_update_mask()->add_paths("labels." + name);
  }
  api::UpdateResponse response;
  return invoke(client, "update content labels", [&](grpc::ClientContext* context) {
    return stub->Update(context, request, &response);
  });
}

Result<void> remove(const Client& client, std::string_view digest) {
  auto stub = api::Content::NewStub(client.channel());
  api::DeleteContentRequest request;
  request.set_digest(std::string(digest));
  google::protobuf::Empty response;
  auto removed = invoke_tolerating(
      client, "remove content", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Delete(context, request, &response); });
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<void> read(const Client& client, std::string_view digest,
                  const std::function<Result<void>(std::string_view)>& sink) {
  auto stub = api::Content::NewStub(client.channel());
  api::ReadContentRequest request;
  request.set_digest(std::string(digest));
  auto context = client.context();
  auto reader = stub->Read(context.get(), request);
  api::ReadContentResponse chunk;
  while (reader->Read(&chunk)) {
    // When the sink refuses a chunk, the call is cancelled and finished, and the sink's error is
    // returned instead of gRPC's.
    if (auto taken = sink(chunk.data()); !taken) {
      context->TryCancel();
      (void)reader->Finish();
      return taken;
    }
  }
  // Reached only after the stream ends. A failed status names the digest.
  auto status = reader->Finish();
  if (!status.ok())
    return std::unexpected(rpc_error("read content " + std::string(digest), status));
  return {};
}

Result<std::string> read_small(const Client& client, std::string_view digest, std::int64_t limit) {
  std::string data;
  auto done = read(client, digest, [&](std::string_view chunk) -> Result<void> {
    // For example, with limit 100, 90 bytes held and a 20-byte chunk, the read fails and goes
    // through read's cancel path.
    if (static_cast<std::int64_t>(data.size() + chunk.size()) > limit) {
      return common::fail("blob " + std::string(digest) + " is larger than " +
                          std::to_string(limit) + " bytes");
    }
    data.append(chunk);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return data;
}

// Held on the heap so that a Writer moves cheaply and the context keeps its address for the rpc.
// context is declared before rpc, so the rpc is destroyed first.
struct Writer::Stream {
  explicit Stream(Client owner) : client(std::move(owner)) {}

  Client client;
  std::unique_ptr<api::Content::Stub> stub;
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientReaderWriter<api::WriteContentRequest, api::WriteContentResponse>>
      rpc;
  std::string ref;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  bool finished = false;

  // One request, one answer: containerd acknowledges every message of a write.
  grpc::Status exchange(const api::WriteContentRequest& request,
                        api::WriteContentResponse& answer) {
    // Every message waits for its reply. A failed Write or Read closes the call and reports its
    // Finish status, or UNKNOWN when Finish itself says OK.
    if (rpc->Write(request) && rpc->Read(&answer)) return grpc::Status::OK;
    auto status = close();
    return status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "write stream closed") : status;
  }

  // containerd repeats its last answer when the stream ends; it has to be read before the
  // call can finish.
  grpc::Status close() {
    // Set first, so the destructor neither cancels nor aborts a call that has already ended.
    finished = true;
    rpc->WritesDone();
    api::WriteContentResponse ignored;
    // Drains the remaining answers until the stream ends.
    while (rpc->Read(&ignored)) {
    }
    return rpc->Finish();
  }
};

Writer::Writer(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer::~Writer() {
  // A moved-from Writer has no stream, and a finished one has nothing left to clean up.
  if (!stream_ || stream_->finished) return;
  // Closing our side without a commit leaves an ingest behind: abort it.
  stream_->context->TryCancel();
  (void)stream_->rpc->Finish();
  (void)abort_ingest(stream_->client, stream_->ref);
}

Result<std::optional<Writer>> Writer::open(const Client& client, std::string ref,
                                           std::int64_t total, std::string expected) {
  auto stream = std::make_unique<Stream>(client);
  stream->stub = api::Content::NewStub(client.channel());
  stream->context = client.context();
  stream->rpc = stream->stub->Write(stream->context.get());
  stream->ref = ref;
  api::WriteContentRequest request;
  request.set_action(api::STAT);
  request.set_ref(ref);
  request.set_total(total);
  request.set_expected(expected);
  api::WriteContentResponse answer;
  auto status = stream->exchange(request, answer);
  // ALREADY_EXISTS means the expected digest is already stored and there is nothing to write.
  // exchange has already closed the call, so dropping the stream is fine.
  if (status.error_code() == grpc::StatusCode::ALREADY_EXISTS) return std::nullopt;
  if (!status.ok()) return std::unexpected(rpc_error("write content " + ref, status));
  // A fresh ref starts at 0; containerd reports an earlier ingest's offset to resume from.
  stream->offset = answer.offset();
  stream->total = total;
  return Writer(std::move(stream));
}

std::int64_t Writer::offset() const { return stream_->offset; }

// True for a resumed ingest that already holds every byte. A total of 0 never counts as complete.
bool Writer::complete() const { return stream_->total > 0 && stream_->offset == stream_->total; }

Result<void> Writer::write(std::string_view data) {
  while (!data.empty()) {
    const auto piece = data.substr(0, chunk_bytes);
    api::WriteContentRequest request;
    request.set_action(api::WRITE);
    request.set_ref(stream_->ref);
    request.set_offset(stream_->offset);
    request.set_data(piece.data(), piece.size());
    api::WriteContentResponse answer;
    auto status = stream_->exchange(request, answer);
    if (!status.ok()) return std::unexpected(rpc_error("write content " + stream_->ref, status));
    stream_->offset += static_cast<std::int64_t>(piece.size());
    data.remove_prefix(piece.size());
  }
  return {};
}

Result<std::string> Writer::commit(std::int64_t total, std::string expected, const Labels& labels) {
  api::WriteContentRequest request;
  request.set_action(api::COMMIT);
  request.set_ref(stream_->ref);
  request.set_offset(stream_->offset);
  request.set_total(total);
  request.set_expected(expected);
  request.mutable_labels()->insert(labels.begin(), labels.end());
  api::WriteContentResponse answer;
  auto status = stream_->exchange(request, answer);
  // A blob that is already committed counts as success and yields the expected digest.
  if (status.error_code() == grpc::StatusCode::ALREADY_EXISTS) return expected;
  if (!status.ok()) return std::unexpected(rpc_error("commit content " + stream_->ref, status));
  (void)stream_->close();
  return answer.digest();
}

Result<void> write_blob(const Client& client, std::string_view data, const std::string& digest,
                        const Labels& labels) {
  const auto size = static_cast<std::int64_t>(data.size());
  // The ref embeds the digest, so concurrent writes of different blobs get different refs.
  auto writer = Writer::open(client, ingest_ref(digest), size, digest);
  if (!writer) return std::unexpected(writer.error());
  // When the blob already exists, only its labels are brought up to date.
  if (!*writer) return update_labels(client, digest, labels);
  // A complete ingest skips writing and goes straight to commit.
  if (!(*writer)->complete()) {
    if (auto written = (*writer)->write(data); !written) return written;
  }
  auto committed = (*writer)->commit(size, digest, labels);
  if (!committed) return std::unexpected(committed.error());
  return {};
}

}  // namespace tarnel::agent::containerd::content
