/*
 * Turns registry JSON documents into the agent's image structures and back. A manifest becomes its
 * config and layer descriptors, an image index becomes the one manifest entry for a given
 * platform, and an image configuration becomes its layer diff ids. Every parser goes through
 * parse_object and parse_descriptor, so malformed JSON or a bad digest fails with a message
 * instead of throwing. own_platform supplies the platform that select_platform matches against.
 * chain_ids turns the configuration's diff ids into per-layer snapshot names, and
 * docker_manifest_json writes a manifest back out.
 */
#include "guest-agent/images/manifest.hpp"

#include <sys/utsname.h>

#include "common/json_members.hpp"
#include "common/sha256.hpp"
#include "guest-agent/images/media_types.hpp"
#include "guest-agent/images/reference.hpp"

namespace tarnel::agent::images {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

Result<json> parse_object(std::string_view body, std::string_view what) {
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object, so
  // syntax errors and non-object documents fail the same way.
  auto parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return fail("invalid " + std::string(what) + ": not a JSON object");
  return parsed;
}

// Digests end up in URLs and store keys, so only well-formed ones pass.
Result<Descriptor> parse_descriptor(const json& entry, std::string_view what) {
  const auto invalid = [&] { return fail("invalid descriptor in " + std::string(what)); };
  // Digest and size must both be present with the right JSON types before get<> is called on them,
  // since get on a wrong type would throw.
  if (!entry.is_object() || !entry.contains("digest") || !entry["digest"].is_string() ||
      !entry.contains("size") || !entry["size"].is_number_integer()) {
    return invalid();
  }
  Descriptor descriptor;
  descriptor.digest = entry["digest"].get<std::string>();
  descriptor.size = entry["size"].get<std::int64_t>();
  // A negative size, or a digest that is not sha256 plus 64 lowercase hex digits, is rejected;
  // media type and annotations are optional and stay empty when absent or mistyped.
  if (!is_digest(descriptor.digest) || descriptor.size < 0) return invalid();
  if (entry.contains("mediaType") && entry["mediaType"].is_string()) {
    descriptor.media_type = entry["mediaType"].get<std::string>();
  }
  if (entry.contains("annotations") && entry["annotations"].is_object()) {
    // Annotation values that are not strings are dropped one by one rather than failing the
    // descriptor.
    for (const auto& [name, value] : entry["annotations"].items()) {
      if (value.is_string()) descriptor.annotations[name] = value.get<std::string>();
    }
  }
  return descriptor;
}

// Annotations are not written back, only media type, digest and size.
json descriptor_json(const Descriptor& descriptor) {
  return json{{"mediaType", descriptor.media_type},
              {"digest", descriptor.digest},
              {"size", descriptor.size}};
}

// Maps uname machine names to the architecture names image indexes use; anything unrecognised
// passes through unchanged, so it only matches an index entry spelled the same way.
std::string architecture_name(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.starts_with("armv")) return "arm";
  if (machine == "i686" || machine == "i386") return "386";
  return std::string(machine);
}

}  // namespace

Platform own_platform() {
  utsname name{};
  ::uname(&name);
  Platform platform{"linux", architecture_name(name.machine), ""};
  if (platform.architecture == "arm64") platform.variant = "v8";
  // For a machine such as "armv7l" the fifth character gives the variant, here "v7"; arm64 is
  // always given variant "v8".
  if (platform.architecture == "arm") platform.variant = std::string("v") + name.machine[4];
  return platform;
}

Result<Manifest> parse_manifest(std::string_view body) {
  auto document = parse_object(body, "manifest");
  if (!document) return std::unexpected(document.error());
  // Indexing a missing schemaVersion yields null, which is not 2, so a document without one is
  // refused too.
  if ((*document)["schemaVersion"] != 2) return fail("unsupported manifest schema version");
  if (!document->contains("config") || !(*document)["layers"].is_array()) {
    return fail("invalid manifest: config or layers missing");
  }
  Manifest manifest;
  auto config = parse_descriptor((*document)["config"], "manifest");
  if (!config) return std::unexpected(config.error());
  manifest.config = std::move(*config);
  // Layers keep the document's order, bottom first; one bad descriptor fails the whole manifest.
  for (const auto& entry : (*document)["layers"]) {
    auto layer = parse_descriptor(entry, "manifest");
    if (!layer) return std::unexpected(layer.error());
    manifest.layers.push_back(std::move(*layer));
  }
  return manifest;
}

Result<Descriptor> select_platform(std::string_view index_body, const Platform& platform) {
  auto document = parse_object(index_body, "image index");
  if (!document) return std::unexpected(document.error());
  if (!document->contains("manifests") || !(*document)["manifests"].is_array()) {
    return fail("invalid image index: manifests missing");
  }
  std::optional<Descriptor> chosen;
  for (const auto& entry : (*document)["manifests"]) {
    // Entries without a platform object are skipped rather than failing the index.
    if (!entry.is_object() || !entry.contains("platform") || !entry["platform"].is_object())
      continue;
    const auto& described = entry["platform"];
    if (common::text_member(described, "os") != platform.os ||
        common::text_member(described, "architecture") != platform.architecture) {
      continue;
    }
    const auto variant = common::text_member(described, "variant");
    // A variant only disqualifies an entry when both sides name one and they differ; an empty
    // variant on either side matches.
    if (!variant.empty() && !platform.variant.empty() && variant != platform.variant) continue;
    auto descriptor = parse_descriptor(entry, "image index");
    // A malformed descriptor in a matching entry fails the whole selection instead of falling back
    // to another entry.
    if (!descriptor) return std::unexpected(descriptor.error());
    // An exact variant wins over an entry that names none.
    if (!chosen || variant == platform.variant) chosen = std::move(*descriptor);
    // Example: on arm64 with variant v8, an entry with no variant is taken first and kept until a
    // v8 entry replaces it and ends the search; with no exact match, the first compatible entry
    // stands.
    if (variant == platform.variant) break;
  }
  if (!chosen) {
    return fail("image has no variant for platform " + platform.os + "/" + platform.architecture);
  }
  return *chosen;
}

Result<ImageConfig> parse_config(std::string_view body) {
  auto document = parse_object(body, "image configuration");
  if (!document) return std::unexpected(document.error());
  ImageConfig config;
  const auto& rootfs = (*document)["rootfs"];
  // Only rootfs.diff_ids is required, and every entry in it must be a well-formed digest.
  if (!rootfs.is_object() || !rootfs.contains("diff_ids") || !rootfs["diff_ids"].is_array()) {
    return fail("invalid image configuration: rootfs.diff_ids missing");
  }
  for (const auto& id : rootfs["diff_ids"]) {
    if (!id.is_string() || !is_digest(id.get<std::string>())) {
      return fail("invalid image configuration: bad diff id");
    }
    config.diff_ids.push_back(id.get<std::string>());
  }
  // The whole document is kept after validation so callers can read fields this parser does not
  // check.
  config.document = std::move(*document);
  return config;
}

std::vector<std::string> chain_ids(const std::vector<std::string>& diff_ids) {
  std::vector<std::string> chain;
  for (const auto& id : diff_ids) {
    // The first chain id is the first diff id itself; each later one hashes the previous chain id,
    // a space and this diff id, so diff ids A, B give A, then the hash of "A B". One chain id per
    // diff id.
    chain.push_back(chain.empty() ? id : common::Sha256::of(chain.back() + " " + id));
  }
  return chain;
}

// Always declares the Docker schema 2 manifest type, whatever media types the descriptors
// themselves carry.
std::string docker_manifest_json(const Manifest& manifest) {
  json layers = json::array();
  for (const auto& layer : manifest.layers) layers.push_back(descriptor_json(layer));
  return json{{"schemaVersion", 2},
              {"mediaType", media_types::docker_manifest},
              {"config", descriptor_json(manifest.config)},
              {"layers", std::move(layers)}}
      .dump();
}

}  // namespace tarnel::agent::images
