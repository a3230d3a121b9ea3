/*
 * Pulls an image into containerd. pull_image resolves the reference to one manifest and stores its
 * configuration, then runs LayerDownloads and the unpacker side by side before writing the
 * manifest, any index and the image record. LayerDownloads hands layer indexes to up to three
 * worker threads through an atomic counter and publishes each layer's result through a promise.
 * This lets the unpacker wait on layer i while later layers are still downloading. One stop
 * source, fed by the caller's stop token, cancels every worker's registry transfers at once.
 */
#include "guest-agent/images/pull.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "guest-agent/containerd/content.hpp"
#include "guest-agent/containerd/leases.hpp"
#include "guest-agent/images/content_labels.hpp"
#include "guest-agent/images/manifest.hpp"
#include "guest-agent/images/media_types.hpp"
#include "guest-agent/images/registry_client.hpp"
#include "guest-agent/images/unpack.hpp"

namespace tarnel::agent::images {
namespace {

using common::fail;
using common::Result;
namespace content = containerd::content;

// Layers fetched at the same time; containerd's own client uses the same number.
constexpr std::size_t parallel_downloads = 3;

// Streams one layer from the registry into the content store, unless the store has it.
Result<void> download_layer(const containerd::Client& client, RegistryClient& registry,
                            const Descriptor& layer, const std::string& diff_id) {
  // An empty writer means nothing needs writing and counts as success; a writer that is already
  // complete skips the fetch and is only committed.
  auto writer =
      content::Writer::open(client, content::ingest_ref(layer.digest), layer.size, layer.digest);
  if (!writer) return std::unexpected(writer.error());
  if (!*writer) return {};
  if (!(*writer)->complete()) {
    // A started but partial ingest is not resumed; the layer fails instead.
    if ((*writer)->offset() != 0) return fail("unexpected partial write of " + layer.digest);
    ContentBuffer buffer(**writer);
    auto fetched = registry.blob(layer.digest, layer.size,
                                 [&buffer](std::string_view chunk) { return buffer.add(chunk); });
    if (!fetched) return fetched;
    if (auto flushed = buffer.flush(); !flushed) return flushed;
  }
  // The commit labels the compressed blob with its uncompressed diff id from the configuration.
  auto committed = (*writer)->commit(layer.size, layer.digest, {{uncompressed_label, diff_id}});
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// Downloads every layer with a few threads, each with its own registry connection. Layer i's
// outcome is ready in `done[i]` as soon as it is stored. The first failure stops the others.
class LayerDownloads {
 public:
  // abort_ is declared before stop_forwarding_, so it exists when the callback is registered; if
  // the caller's stop was already requested, the callback runs at once and the workers start
  // aborted.
  LayerDownloads(const containerd::Client& client, const Reference& reference,
                 const std::vector<Descriptor>& layers, const std::vector<std::string>& diff_ids,
                 std::stop_token stop)
      : outcomes_(layers.size()), stop_forwarding_(stop, [this] { abort_.request_stop(); }) {
    // Shared futures are used because each layer's result is read twice: once by the unpacker
    // through wait and again by wait_all.
    for (auto& outcome : outcomes_) done_.push_back(outcome.get_future().share());
    // With no layers there are no workers, and wait_all succeeds at once.
    const auto workers = std::min(parallel_downloads, layers.size());
    for (std::size_t w = 0; w < workers; ++w) {
      // Workers hold references to the client, reference, layers and diff ids, which must outlive
      // this object until the destructor joins them.
      threads_.emplace_back([this, &client, &reference, &layers, &diff_ids] {
        // Each worker's registry client watches abort_, so an abort also breaks off a transfer in
        // progress.
        RegistryClient registry(reference, abort_.get_token());
        // The atomic post-increment gives each layer index to exactly one worker.
        for (auto i = next_++; i < layers.size(); i = next_++) {
          // After an abort, workers still claim the remaining indexes and mark them cancelled, so
          // every promise is set and no wait blocks forever.
          auto outcome = abort_.stop_requested()
                             ? Result<void>(fail("pull cancelled"))
                             : download_layer(client, registry, layers[i], diff_ids[i]);
          if (!outcome) abort_.request_stop();
          outcomes_[i].set_value(std::move(outcome));
        }
      });
    }
  }

  Result<void> wait(std::size_t i) { return done_[i].get(); }

  // Every outcome, the first failure first.
  Result<void> wait_all() {
    Result<void> first_failure;
    for (std::size_t i = 0; i < done_.size(); ++i) {
      // A failure is kept only while first_failure still holds success, so the lowest-numbered
      // failing layer is the one reported.
      if (auto outcome = wait(i); !outcome && first_failure) first_failure = outcome;
    }
    return first_failure;
  }

  void abort() { abort_.request_stop(); }

  // Stop is requested before joining so unfinished workers skip their remaining layers.
  ~LayerDownloads() {
    abort_.request_stop();
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::vector<std::promise<Result<void>>> outcomes_;
  std::vector<std::shared_future<Result<void>>> done_;
  std::stop_source abort_;
  std::stop_callback<std::function<void()>> stop_forwarding_;
  std::atomic<std::size_t> next_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<containerd::images::Image> pull_image(const containerd::Client& owner,
                                             const Reference& reference, std::stop_token stop) {
  // All content writes go through the lease's client; only the final image record is put with the
  // owner's client.
  auto lease = containerd::leases::Lease::create(owner);
  if (!lease) return std::unexpected(lease.error());
  const auto& client = lease->client();
  RegistryClient registry(reference, stop);

  auto top = registry.manifest(reference.object());
  if (!top) return std::unexpected(top.error());
  // Copied, not moved, so top->body stays intact for the index blob and the image target written
  // at the end.
  auto manifest_body = top->body;
  auto manifest_descriptor =
      Descriptor{top->media_type, top->digest, static_cast<std::int64_t>(top->body.size()), {}};
  // For an index, the child manifest for this machine's platform is fetched by digest, which the
  // registry client checks against the body.
  if (media_types::is_index(top->media_type)) {
    auto chosen = select_platform(top->body, own_platform());
    if (!chosen) return std::unexpected(chosen.error());
    auto child = registry.manifest(chosen->digest);
    if (!child) return std::unexpected(child.error());
    manifest_body = std::move(child->body);
    manifest_descriptor = Descriptor{
        child->media_type, child->digest, static_cast<std::int64_t>(manifest_body.size()), {}};
  }
  if (!media_types::is_manifest(manifest_descriptor.media_type)) {
    return fail("unsupported manifest type " + manifest_descriptor.media_type);
  }
  auto manifest = parse_manifest(manifest_body);
  if (!manifest) return std::unexpected(manifest.error());
  // The configuration is read whole, within the small-blob limit, because its diff ids are needed
  // before any layer.
  auto config_body = registry.small_blob(manifest->config.digest, manifest->config.size);
  if (!config_body) return std::unexpected(config_body.error());
  auto config = parse_config(*config_body);
  if (!config) return std::unexpected(config.error());
  // Downloads and unpacking pair layers with diff ids by index, so the counts must agree.
  if (config->diff_ids.size() != manifest->layers.size()) {
    return fail("image manifest and configuration disagree on the number of layers");
  }
  if (auto stored = content::write_blob(client, *config_body, manifest->config.digest,
                                        config_labels(config->diff_ids));
      !stored) {
    return std::unexpected(stored.error());
  }

  {
    // Scoped so the destructor joins every worker before the manifest is written.
    LayerDownloads downloads(client, reference, manifest->layers, config->diff_ids, stop);
    // Unpacking takes layers in order, waiting on each download only when it needs it.
    auto unpacked = unpack_layers(client, manifest->layers, config->diff_ids,
                                  [&downloads](std::size_t i) { return downloads.wait(i); });
    if (!unpacked) {
      // Stops the remaining downloads; leaving the scope then joins the workers.
      downloads.abort();
      return std::unexpected(unpacked.error());
    }
    // Reports the first failing download in layer order, if there is one.
    if (auto downloaded = downloads.wait_all(); !downloaded) {
      return std::unexpected(downloaded.error());
    }
  }

  // Written only after every layer succeeded, so a failed pull stores no manifest.
  if (auto stored = content::write_blob(client, manifest_body, manifest_descriptor.digest,
                                        manifest_labels(*manifest));
      !stored) {
    return std::unexpected(stored.error());
  }
  // The top object is stored separately only when it was an index, which is when its digest
  // differs from the chosen manifest's.
  if (manifest_descriptor.digest != top->digest) {
    if (auto stored = content::write_blob(client, top->body, top->digest,
                                          index_labels(manifest_descriptor.digest));
        !stored) {
      return std::unexpected(stored.error());
    }
  }
  containerd::images::Image image;
  image.name = reference.name();
  // The record is named by the reference's normalised name and points at the top object, whether
  // index or manifest.
  image.target =
      Descriptor{top->media_type, top->digest, static_cast<std::int64_t>(top->body.size()), {}};
  return containerd::images::put(owner, image);
}

}  // namespace tarnel::agent::images
