#include "guest-agent/stores/networks.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/names.hpp"
#include "common/random.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;
using nlohmann::ordered_json;

// One network per N in 10.89.N.0/24, so at most 256 networks.
constexpr int subnet_count = 256;
constexpr std::string_view record_suffix = ".json";

std::string subnet_text(int number) { return "10.89." + std::to_string(number) + ".0/24"; }
std::string bridge_name(int number) { return "tnbr" + std::to_string(number); }

// The N of "10.89.N.0/24", or -1 for a subnet this store did not allocate.
int subnet_number(const std::string& subnet) {
  int number = -1;
  int consumed = 0;
  if (std::sscanf(subnet.c_str(), "10.89.%d.0/24%n", &number, &consumed) != 1 ||
      consumed != static_cast<int>(subnet.size()) || subnet != subnet_text(number)) {
    return -1;
  }
  return number;
}

Error network_not_found(std::string_view name) {
  return Error("network " + std::string(name) + " not found");
}

// ordered_json fixes the member order in the file; decode reads by key, so that order is not
// needed back.
std::string encode(const NetworkRecord& record) {
  ordered_json object{{"name", record.name},
                      {"id", record.id},
                      {"subnet", record.subnet},
                      {"bridge", record.bridge},
                      {"labels", record.labels}};
  return object.dump() + "\n";
}

// A parse error, a missing member or a wrong type throws from parse, at() or get<>() and is
// reported as a damaged record naming the file.
Result<NetworkRecord> decode(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::last_os_error("reading " + path.string()));
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto object = nlohmann::json::parse(text.str());
    NetworkRecord record{object.at("name").get<std::string>(), object.at("id").get<std::string>(),
                         object.at("subnet").get<std::string>(),
                         object.at("bridge").get<std::string>(), object.at("labels").get<Labels>()};
    return record;
  } catch (const nlohmann::json::exception& error) {
    return fail("network record " + path.string() + " is damaged: " + error.what());
  }
}

}  // namespace

fs::path NetworkStore::record_path(std::string_view name) const {
  return directory_ / (std::string(name) + std::string(record_suffix));
}

Result<std::vector<NetworkRecord>> NetworkStore::list() const {
  std::vector<NetworkRecord> records;
  std::error_code error;
  // The error_code overloads do not throw; a failed open or step ends the loop and is reported
  // after it.
  for (fs::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    // Skips what is not a record, such as a temporary file of an interrupted write.
    if (path.extension() != record_suffix || !common::is_object_name(path.stem().string()))
      continue;
    auto record = decode(path);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  if (error) return std::unexpected(Error("listing " + directory_.string(), error));
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return records;
}

// Records are checked in name order, each by name or id, so the first record matching either wins.
Result<NetworkRecord> NetworkStore::find(std::string_view name_or_id) const {
  auto records = list();
  if (!records) return std::unexpected(records.error());
  for (auto& record : *records) {
    if (record.name == name_or_id || record.id == name_or_id) return std::move(record);
  }
  return std::unexpected(network_not_found(name_or_id));
}

Result<NetworkRecord> NetworkStore::create(std::string_view name, const Labels& labels) const {
  if (!common::is_object_name(name)) return fail("invalid network name");
  auto records = list();
  if (!records) return std::unexpected(records.error());
  // Marks the subnet numbers in use; a record whose subnet lies outside this pool is ignored.
  std::array<bool, subnet_count> taken{};
  for (const auto& record : *records) {
    if (record.name == name) return fail("network already exists");
    if (int number = subnet_number(record.subnet); number >= 0 && number < subnet_count) {
      taken[static_cast<std::size_t>(number)] = true;
    }
  }
  const auto free = std::find(taken.begin(), taken.end(), false);
  if (free == taken.end()) return fail("network address pool exhausted");
  const int number = static_cast<int>(free - taken.begin());

  NetworkRecord record{std::string(name), common::random_hex(32), subnet_text(number),
                       bridge_name(number), labels};
  if (auto written = common::create_file(record_path(name), encode(record)); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

Result<NetworkRecord> NetworkStore::remove(std::string_view name_or_id) const {
  auto record = find(name_or_id);
  if (!record) return record;
  // Checked after lookup, so removing the default network by its id is refused too.
  if (record->name == default_network) return fail("default bridge cannot be removed");
  std::error_code error;
  // Only the record file is deleted here; the bridge and any address records are not touched.
  fs::remove(record_path(record->name), error);
  if (error) {
    return std::unexpected(Error("removing network " + record->name, error));
  }
  return record;
}

Result<NetworkRecord> NetworkStore::ensure_default() const {
  std::error_code error;
  // exists with an error_code gives false on failure, so a failed check falls through to create,
  // which refuses a name that list() finds.
  if (fs::exists(record_path(default_network), error)) {
    return decode(record_path(default_network));
  }
  return create(default_network, {});
}

}  // namespace tarnel::agent
