/*
 * Wraps containerd's image service: looking up, listing, creating or updating, and deleting image
 * records, each through a new stub on the client's channel and one unary call. Local helpers
 * convert between the agent's Image struct and the generated message, reusing the descriptor
 * conversions for the target. Calls that can meet a status the caller expects, absence or an
 * existing record, go through invoke_tolerating, whose false result becomes an empty optional, a
 * fallback update or a false return.
 */
#include "guest-agent/containerd/images.hpp"

#include <github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h>

namespace tarnel::agent::containerd::images {
namespace api = ::containerd::services::images::v1;

namespace {

// Only the seconds of the creation time are kept; its nanoseconds are dropped.
Image from_proto(const api::Image& proto) {
  return Image{proto.name(),
               {proto.labels().begin(), proto.labels().end()},
               containerd::from_proto(proto.target()),
               proto.created_at().seconds()};
}

// Sends only the name, labels and target; the creation time is left for containerd to set.
void to_proto(const Image& image, api::Image& proto) {
  proto.set_name(image.name);
  proto.mutable_labels()->insert(image.labels.begin(), image.labels.end());
  containerd::to_proto(image.target, *proto.mutable_target());
}

}  // namespace

Result<std::optional<Image>> get(const Client& client, std::string_view name) {
  auto stub = api::Images::NewStub(client.channel());
  api::GetImageRequest request;
  request.set_name(std::string(name));
  api::GetImageResponse response;
  // NOT_FOUND gives false here instead of an error, and that becomes an empty optional.
  auto found = invoke_tolerating(
      client, "get image", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Get(context, request, &response); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return from_proto(response.image());
}

Result<std::vector<Image>> list(const Client& client, const std::vector<std::string>& filters) {
  auto stub = api::Images::NewStub(client.channel());
  api::ListImagesRequest request;
  for (const auto& filter : filters) request.add_filters(filter);
  api::ListImagesResponse response;
  auto listed = invoke(client, "list images", [&](grpc::ClientContext* context) {
    return stub->List(context, request, &response);
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<Image> result;
  for (const auto& image : response.images()) result.push_back(from_proto(image));
  return result;
}

// Creates first; when containerd answers ALREADY_EXISTS the stored record is overwritten by an
// update instead, so put works whether or not the name is taken.
Result<Image> put(const Client& client, const Image& image) {
  auto stub = api::Images::NewStub(client.channel());
  api::CreateImageRequest create;
  to_proto(image, *create.mutable_image());
  api::CreateImageResponse created;
  auto fresh = invoke_tolerating(
      client, "create image", grpc::StatusCode::ALREADY_EXISTS,
      [&](grpc::ClientContext* context) { return stub->Create(context, create, &created); });
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh) return from_proto(created.image());

  api::UpdateImageRequest update;
  to_proto(image, *update.mutable_image());
  // The mask limits the update to target and labels, so other fields of the stored record, such as
  // its creation time, are kept.
  update.mutable_update_mask()->add_paths("target");
  update.mutable_update_mask()->add_paths("labels");
  api::UpdateImageResponse updated;
  auto changed = invoke(client, "update image", [&](grpc::ClientContext* context) {
    return stub->Update(context, update, &updated);
  });
  if (!changed) return std::unexpected(changed.error());
  return from_proto(updated.image());
}

// True when the image was deleted, false on NOT_FOUND, so removing an absent image is not an
// error.
Result<bool> remove(const Client& client, std::string_view name, bool sync) {
  auto stub = api::Images::NewStub(client.channel());
  api::DeleteImageRequest request;
  request.set_name(std::string(name));
  request.set_sync(sync);
  google::protobuf::Empty response;
  return invoke_tolerating(
      client, "remove image", grpc::StatusCode::NOT_FOUND,
      [&](grpc::ClientContext* context) { return stub->Delete(context, request, &response); });
}

}  // namespace tarnel::agent::containerd::images
