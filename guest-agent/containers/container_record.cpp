/*
 * Turns a ContainerRecord into JSON and back, and keeps each record as config.json inside the
 * container's own directory under the store's root. save creates that directory with mode 0700 and
 * replaces the file whole with indented JSON. load reads and parses the file, returning an empty
 * optional when it is absent and an error when it cannot be parsed or decoded. list walks the
 * root's entries and keeps only those whose record loads, while holds_id answers lookups by full
 * id from the file's existence alone.
 */
#include "guest-agent/containers/container_record.hpp"

#include <algorithm>
#include <system_error>

#include "common/durable_file.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;
using nlohmann::json;

constexpr const char* record_file = "config.json";

}  // namespace

json encode_record(const ContainerRecord& r) {
  return json{{"id", r.id},
              {"name", r.name},
              {"image_id", r.image_id},
              {"image_name", r.image_name},
              {"boot_id", r.boot_id},
              {"pid", r.pid},
              {"options", encode_create_options(r.options)},
              {"created", r.created},
              {"started", r.started},
              {"finished", r.finished},
              {"stopped", r.stopped},
              {"restart_attempts", r.restart_attempts},
              {"exit_code", r.exit_code},
              {"oom_killed", r.oom_killed},
              {"error", r.error},
              {"addresses", r.addresses},
              {"health_status", r.health_status},
              {"health_failures", r.health_failures},
              {"anonymous_volumes", r.anonymous_volumes}};
}

// Any missing key or wrong type throws json::exception from at(), get() or value(), which the
// catch below turns into one error. Only oom_killed, error and anonymous_volumes may be absent;
// they then take false, empty and an empty list.
Result<ContainerRecord> decode_record(const json& object) {
  try {
    ContainerRecord r;
    r.id = object.at("id").get<std::string>();
    r.name = object.at("name").get<std::string>();
    r.image_id = object.at("image_id").get<std::string>();
    r.image_name = object.at("image_name").get<std::string>();
    r.boot_id = object.at("boot_id").get<std::string>();
    r.pid = object.at("pid").get<std::uint32_t>();
    auto options = decode_create_options(object.at("options"));
    // A bad options object ends the decode with its own error rather than the damaged-record
    // message.
    if (!options) return std::unexpected(options.error());
    r.options = std::move(*options);
    r.created = object.at("created").get<std::int64_t>();
    r.started = object.at("started").get<std::int64_t>();
    r.finished = object.at("finished").get<std::int64_t>();
    r.stopped = object.at("stopped").get<bool>();
    r.restart_attempts = object.at("restart_attempts").get<std::int64_t>();
    r.exit_code = object.at("exit_code").get<std::int64_t>();
    // Records written before the field was kept have none.
    r.oom_killed = object.value("oom_killed", false);
    r.error = object.value("error", "");
    r.addresses = object.at("addresses").get<std::map<std::string, std::string>>();
    r.health_status = object.at("health_status").get<std::string>();
    r.health_failures = object.at("health_failures").get<std::int64_t>();
    // value() falls back to the default only when the key is absent; a key that is present with
    // the wrong type still throws.
    r.anonymous_volumes =
        object.value("anonymous_volumes", json::array()).get<std::vector<std::string>>();
    return r;
  } catch (const json::exception& error) {
    return fail(std::string("container record is damaged: ") + error.what());
  }
}

Result<void> RecordStore::save(const ContainerRecord& record) const {
  const fs::path home = directory_of(record.id);
  if (auto made = make_directories(home, 0700); !made) return made;
  return common::replace_file(home / record_file, encode_record(record).dump(2) + "\n");
}

Result<std::optional<ContainerRecord>> RecordStore::load(const std::string& id) const {
  const fs::path path = directory_of(id) / record_file;
  std::error_code error;
  // A failing exists() sets error and returns false, so an unreachable path reads as no record
  // rather than as an error.
  if (!fs::exists(path, error)) return std::nullopt;
  auto text = common::read_file(path);
  if (!text) return std::unexpected(text.error());
  // Parsing with exceptions turned off yields a discarded value for malformed text instead of
  // throwing.
  const json object = json::parse(*text, nullptr, false);
  if (object.is_discarded()) return fail("container record " + path.string() + " is damaged");
  auto record = decode_record(object);
  if (!record) return std::unexpected(record.error());
  return std::move(*record);
}

bool RecordStore::holds_id(const std::string& reference) const {
  // Checked before it becomes part of a path: a reference is client input.
  const bool whole_id = reference.size() == 32 && std::ranges::all_of(reference, [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
  std::error_code error;
  return whole_id && fs::exists(directory_of(reference) / record_file, error);
}

std::vector<ContainerRecord> RecordStore::list() const {
  std::vector<ContainerRecord> records;
  std::error_code error;
  // An iteration error, including a missing root, stops the walk and returns what was gathered so
  // far, with no error reported.
  for (fs::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    auto record = load(it->path().filename().string());
    // Entries whose load fails or finds no config.json are skipped silently, so a damaged record
    // simply drops out of the list.
    if (record && *record) records.push_back(std::move(**record));
  }
  return records;
}

Result<void> RecordStore::remove(const std::string& id) const {
  std::error_code error;
  // remove_all reports no error for a path that does not exist, which is why a missing directory
  // counts as success.
  fs::remove_all(directory_of(id), error);
  if (error) return std::unexpected(Error("removing the record of container " + id, error));
  return {};
}

}  // namespace tarnel::agent
