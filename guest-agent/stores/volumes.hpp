#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/rpc/params.hpp"

namespace tarnel::agent {

struct Volume {
  std::string name;
  std::filesystem::path mountpoint;  // <volumes>/<name>/_data
  Labels labels;
  // Once filled from an image, a volume is never filled again, even when emptied.
  bool filled = false;
};

// Named volumes: one directory per volume under the state directory's volumes/, holding the
// data directory _data, the volume's labels in labels.json and, once filled from an image, the
// marker "filled". Callers serialise changes.
class VolumeStore {
 public:
  explicit VolumeStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Creating a volume that exists returns it unchanged.
  common::Result<Volume> create(std::string_view name, const Labels& labels) const;
  common::Result<Volume> inspect(std::string_view name) const;
  // Every volume, in name order.
  common::Result<std::vector<Volume>> list() const;
  // With `force` a volume that does not exist is not an error.
  common::Result<void> remove(std::string_view name, bool force) const;
  // Records that the volume has been filled from an image.
  common::Result<void> note_filled(const std::string& name) const;
  // Deletes what an interrupted create or remove left behind; run at start-up.
  common::Result<void> remove_leftovers() const;

 private:
  common::Result<Volume> load(const std::string& name) const;

  std::filesystem::path directory_;
};

}  // namespace tarnel::agent
