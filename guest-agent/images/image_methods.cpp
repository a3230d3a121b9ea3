/*
 * Implements image pull, list, inspect, tag and remove over a containerd client, each returning
 * JSON. Names given by the caller are resolved by existing_image, which turns an absent image into
 * a "No such image" error. image_object builds the summary used by pull, list and tag: it starts
 * from the record's own target size and creation time, and replaces them and adds labels when
 * load_image can read the image's content. Errors travel as Result values rather than exceptions.
 */
#include "guest-agent/images/image_methods.hpp"

#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>

#include "common/json_members.hpp"
#include "guest-agent/containerd/containers.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/images/pull.hpp"
#include "guest-agent/images/reference.hpp"
#include "guest-agent/images/stored_image.hpp"

namespace tarnel::agent::images {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

const json& config_section(const StoredImage& image) {
  // A static empty object lets a reference be returned when the configuration lacks a "config"
  // object.
  static const json empty = json::object();
  const auto& document = image.config.document;
  return document.contains("config") && document["config"].is_object() ? document["config"] : empty;
}

json member_or_null(const json& object, const char* name) {
  // contains is checked first because const operator[] on a missing key is not allowed by the JSON
  // library.
  return object.contains(name) ? object[name] : json(nullptr);
}

json image_object(const containerd::Client& client, const containerd::images::Image& record) {
  json object{{"id", record.target.digest},
              {"reference", record.name},
              {"size", record.target.size},
              {"created", record.created},
              {"labels", json::object()}};
  // An image whose content is incomplete is still listed, with what its record says.
  auto stored = load_image(client, record);
  if (!stored) return object;
  object["size"] = stored->size;
  // When the configuration's created text is missing or does not parse, the record's creation time
  // stays.
  const auto created = parse_rfc3339(common::text_member(stored->config.document, "created"));
  if (created) object["created"] = *created;
  // Images built without labels have no such member at all.
  const auto labels = member_or_null(config_section(*stored), "Labels");
  if (labels.is_object()) object["labels"] = labels;
  return object;
}

Result<containerd::images::Image> existing_image(const containerd::Client& client,
                                                 std::string_view text) {
  auto found = find_image(client, text);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("No such image: " + std::string(text));
  return std::move(**found);
}

}  // namespace

Result<json> image_pull(const containerd::Client& client, std::string_view text,
                        const OutputSink& output, std::stop_token stop) {
  // The reference is parsed first, so invalid text fails before any output is written.
  auto reference = parse_reference(text);
  if (!reference) return std::unexpected(reference.error());
  output("Pulling " + std::string(text) + "\n");
  // The stop token is passed on to pull_image; the closing line is written only on success.
  auto image = pull_image(client, *reference, std::move(stop));
  if (!image) return std::unexpected(image.error());
  output("Pulled " + std::string(text) + "\n");
  return image_object(client, *image);
}

Result<json> image_list(const containerd::Client& client) {
  auto records = containerd::images::list(client);
  if (!records) return std::unexpected(records.error());
  json list = json::array();
  // One image with unreadable content does not fail the list; image_object falls back to its
  // record.
  for (const auto& record : *records) list.push_back(image_object(client, record));
  return list;
}

Result<json> image_inspect(const containerd::Client& client, std::string_view text) {
  auto record = existing_image(client, text);
  if (!record) return std::unexpected(record.error());
  // Unlike listing, inspecting fails when the image's content cannot be loaded.
  auto stored = load_image(client, *record);
  if (!stored) return std::unexpected(stored.error());
  const auto& document = stored->config.document;
  const auto& config = config_section(*stored);
  json inspected_config = json::object();
  for (const char* name :
       {"Env", "Cmd", "Entrypoint", "WorkingDir", "User", "Labels", "ExposedPorts"}) {
    inspected_config[name] = member_or_null(config, name);
  }
  // RepoTags holds only this record's name and RepoDigests pairs it with the target digest, as in
  // "app:v1@sha256:…"; Config members absent from the image come out as null.
  return json{{"Id", record->target.digest},
              {"RepoTags", json::array({record->name})},
              {"RepoDigests", json::array({record->name + "@" + record->target.digest})},
              {"Size", stored->size},
              {"Architecture", common::text_member(document, "architecture")},
              {"Os", common::text_member(document, "os")},
              {"Created", common::text_member(document, "created")},
              {"Config", std::move(inspected_config)},
              {"RootFS", member_or_null(document, "rootfs")}};
}

Result<json> image_remove(const containerd::Client& client, std::string_view text, bool force,
                          const std::function<void()>& request_trim) {
  auto record = existing_image(client, text);
  if (!record) return std::unexpected(record.error());
  if (!force) {
    // Without force, any container whose image field equals the record's exact name blocks
    // removal.
    auto users = containerd::containers::list(client, {"image==" + record->name});
    if (!users) return std::unexpected(users.error());
    if (!users->empty()) return fail("image is used by a container");
  }
  auto removed = containerd::images::remove(client, record->name);
  if (!removed) return std::unexpected(removed.error());
  // A trim is requested only after the record was removed.
  request_trim();
  return json(record->name);
}

Result<json> image_tag(const containerd::Client& client, std::string_view source,
                       std::string_view target) {
  auto record = existing_image(client, source);
  if (!record) return std::unexpected(record.error());
  auto reference = parse_reference(target);
  if (!reference) return std::unexpected(reference.error());
  // Tagging adds a second record with the same target; the source record is left as it is.
  containerd::images::Image tagged{
      .name = reference->name(), .labels = {}, .target = record->target};
  auto stored = containerd::images::put(client, tagged);
  if (!stored) return std::unexpected(stored.error());
  return image_object(client, *stored);
}

}  // namespace tarnel::agent::images
