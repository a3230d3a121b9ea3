/*
 * Creates a container without starting it. The steps are: check the options, resolve bind mounts,
 * pick an id and a name, load the image and its layer chain, make the container's home directory
 * with an empty hosts file, make its volumes, build the OCI spec, prepare a snapshot under a
 * lease, register the container with containerd, fill the volumes and save the record. Each step
 * that leaves something behind adds a matching step to a local Undo, which replays them in reverse
 * if create returns early. Only a saved record calls keep. run is create followed by start on the
 * new id.
 */
#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>
#include <github.com/containerd/containerd/api/types/mount.pb.h>
#include <sys/resource.h>

#include <system_error>

#include "common/random.hpp"
#include "guest-agent/containerd/leases.hpp"
#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/containers/hosts_file.hpp"
#include "guest-agent/containers/name_service.hpp"
#include "guest-agent/containers/oci_spec.hpp"
#include "guest-agent/containers/runtime_parts.hpp"
#include "guest-agent/containers/timestamp.hpp"
#include "guest-agent/images/manifest.hpp"
#include "guest-agent/images/stored_image.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;
using nlohmann::json;

// Gives the process's hard limit on open files, which goes into the spec inputs. A failed
// getrlimit or an unlimited hard limit yields 1048576, so the result is always a finite number.
std::uint64_t open_files_hard_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 1048576;
  return limit.rlim_max;
}

// Undoes a half-made create step by step, in reverse, unless it is kept.
class Undo {
 public:
  // Runs from the last step added to the first. In create this removes the containerd container
  // before the snapshot, and the record directory last.
  ~Undo() {
    if (kept_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool kept_ = false;
};

}  // namespace

// Validation comes before anything is made, so options that fail it leave nothing behind.
Result<json> ContainerRuntime::create(const CreateOptions& options) {
  if (auto valid = validate_create_options(options); !valid) return std::unexpected(valid.error());

  std::vector<SpecMount> mounts;
  // An absent binds list counts as empty. Each bind's source is resolved to a guest path, and
  // create_host_path is passed through to that lookup.
  for (const auto& bind : options.binds.value_or(std::vector<BindMount>{})) {
    auto guest = binds_.resolve(bind.source, bind.create_host_path);
    if (!guest) return std::unexpected(guest.error());
    mounts.push_back({*guest, bind.target, bind.read_only});
  }

  ContainerRecord record;
  record.id = common::random_hex(16);
  // Without a given name, the name is "tarnel-" followed by the first 12 characters of the id.
  record.name = options.name.value_or("tarnel-" + record.id.substr(0, 12));
  // The name is checked before any resource is made, so a clash costs nothing to undo.
  if (find_by_name(record.name)) return fail("container name already exists");
  record.options = options;
  record.boot_id = boot_id_;

  // A lookup error comes back as an error. An image that is not found comes back as an empty
  // value, so the two cases give different messages.
  auto image = images::find_image(client_, options.image);
  if (!image) return std::unexpected(image.error());
  if (!*image) return fail("No such image: " + options.image);
  auto stored = images::load_image(client_, **image);
  if (!stored) return std::unexpected(stored.error());
  record.image_id = stored->record.target.digest;
  record.image_name = stored->record.name;
  // The last chain id is the top layer of the image, and it becomes the snapshot's parent below.
  // An image with no layers gives an empty parent.
  const auto chain = images::chain_ids(stored->config.diff_ids);

  // Each named network is only looked up here, so a missing one fails create early. Containers
  // join networks at start, not at create.
  for (const auto& [name, aliases] : container_networks(options)) {
    if (auto network = networks_.find(name); !network) return std::unexpected(network.error());
  }

  Undo undo;
  const fs::path home = records_.directory_of(record.id);
  if (auto made = make_directories(home, 0700); !made) return std::unexpected(made.error());
  // This is the first undo step, so it runs last, after everything inside the directory is gone.
  undo.add([this, id = record.id] { (void)records_.remove(id); });
  const fs::path hosts = home / "hosts";
  // The hosts file starts with no entries; refresh_hosts_files fills it when the container starts.
  if (auto written = rewrite_mounted_file(hosts, render_hosts({})); !written) {
    return std::unexpected(written.error());
  }

  const auto& image_config = stored->config.document;
  const json config = image_config.contains("config") && image_config["config"].is_object()
                          ? image_config["config"]
                          : json::object();
  // Volumes made for this container alone go with a create that fails.
  undo.add([this, &record] {
    for (const auto& name : record.anonymous_volumes) (void)volumes_.remove(name, true);
  });
  // make_volumes adds the names it creates to record.anonymous_volumes. The undo step above holds
  // the record by reference, so it sees those names even though it was added first.
  auto fresh_volumes = make_volumes(record, config, mounts);
  if (!fresh_volumes) return std::unexpected(fresh_volumes.error());
  // The image's user is the container's unless one is given, as Docker shows it.
  if (!record.options.user) {
    // The JSON pointer lookup falls back to null. An image without config.User, or with a
    // non-string or empty value there, leaves the user unset.
    const json user = image_config.value("/config/User"_json_pointer, json());
    if (user.is_string() && !user.get<std::string>().empty()) {
      record.options.user = user.get<std::string>();
    }
  }
  // The hosts path and the resolver file in the container's home go into the spec. start_task
  // rewrites the resolver file at each start.
  SpecInputs inputs{record.id,      &record.options,
                    config,         netns_path(record.id).string(),
                    hosts.string(), (home / resolv_conf_file).string(),
                    mounts,         open_files_hard_limit()};
  auto spec = build_oci_spec(inputs);
  if (!spec) return std::unexpected(spec.error());

  // The snapshot is made under a lease until the container refers to it: the garbage
  // collector (set off by any removal) would otherwise take it in between.
  auto lease = containerd::leases::Lease::create(client_);
  if (!lease) return std::unexpected(lease.error());
  // The snapshot is made through the lease's client, so it belongs to the lease until the
  // container record below refers to it by snapshot key.
  auto prepared = containerd::snapshots::prepare(lease->client(), snapshotter_name, record.id,
                                                 chain.empty() ? "" : chain.back());
  if (!prepared) return std::unexpected(prepared.error());
  // The undo removes the snapshot through the plain client, not the lease's.
  undo.add([this, id = record.id] {
    (void)containerd::snapshots::remove(client_, snapshotter_name, id);
  });

  containerd::containers::Container container;
  container.set_id(record.id);
  for (const auto& [key, value] : options.labels.value_or(Labels{})) {
    (*container.mutable_labels())[key] = value;
  }
  (*container.mutable_labels())[name_label] = record.name;
  container.set_image(record.image_name);
  container.mutable_runtime()->set_name(runc_runtime);
  container.mutable_spec()->set_type_url(spec_type);
  container.mutable_spec()->set_value(spec->dump());
  container.set_snapshotter(snapshotter_name);
  container.set_snapshot_key(record.id);
  // The container is registered through the lease's client too, so it is made inside the same
  // lease as its snapshot.
  if (auto created = containerd::containers::create(lease->client(), container); !created) {
    return std::unexpected(created.error());
  }
  undo.add([this, id = record.id] { (void)containerd::containers::remove(client_, id); });

  // Volumes are filled only once the container exists. A failure here still unwinds the container,
  // snapshot, volumes and directory.
  if (auto filled = fill_volumes(record, *fresh_volumes); !filled) {
    return std::unexpected(filled.error());
  }
  record.created = now_nanos();
  if (auto saved = records_.save(record); !saved) return std::unexpected(saved.error());
  // keep comes only after the record is saved, and the create event is published only after keep.
  undo.keep();
  publish(record, "create");
  return summary_of(record.id);
}

// A failed create is returned unchanged. A failed start leaves the created container in place.
Result<json> ContainerRuntime::run(const CreateOptions& options) {
  auto created = create(options);
  if (!created) return created;
  const std::string id = (*created)["id"];
  return start(id);
}

}  // namespace tarnel::agent
