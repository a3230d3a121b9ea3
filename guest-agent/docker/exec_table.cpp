/*
 * Holds the exec instances in a map keyed by a random id, guarded by one mutex. add prunes old
 * instances that are not running before it enforces the limit. claim_start, set_process and
 * set_ended move an instance from started, to having a process, to ended. find returns copies, so
 * callers read them without holding the lock.
 */
#include "guest-agent/docker/exec_table.hpp"

#include "common/random.hpp"

namespace tarnel::agent::docker {

bool ExecTable::running(const ExecInstance& instance) {
  // An instance that was never started, or whose process has reported an exit code, is not running
  // and can therefore be pruned.
  return instance.started && !instance.ended &&
         !(instance.status && instance.status->exit_code().has_value());
}

common::Result<std::string> ExecTable::add(sessions::SessionOptions options,
                                           std::string detach_sequence) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Pruning happens only here, so expired entries stay until the next add.
  std::erase_if(instances_, [now](const auto& entry) {
    return !running(entry.second) && now - entry.second.created > retention;
  });
  // The limit counts what remains after pruning, so with 1024 running or recent instances every
  // add fails.
  if (instances_.size() >= limit) return common::fail("Too many retained exec sessions");
  // The id is 32 hex characters.
  std::string id = common::random_hex(32);
  instances_.emplace(id, ExecInstance{id, std::move(options), std::move(detach_sequence), now,
                                      false, nullptr, nullptr, false});
  return id;
}

std::optional<ExecInstance> ExecTable::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(id);
  if (found == instances_.end()) return std::nullopt;
  return found->second;
}

bool ExecTable::claim_start(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(id);
  if (found == instances_.end() || found->second.started) return false;
  found->second.started = true;
  return true;
}

void ExecTable::set_process(const std::string& id, std::shared_ptr<sessions::SessionHub> hub,
                            std::shared_ptr<const sessions::ProcessStatus> status) {
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(id);
  // An unknown id is ignored.
  if (found == instances_.end()) return;
  found->second.hub = std::move(hub);
  found->second.status = std::move(status);
}

void ExecTable::set_ended(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = instances_.find(id);
  if (found == instances_.end()) return;
  found->second.ended = true;
  // The hub holds the process's pipes and record; the status is all that is asked for later.
  found->second.hub.reset();
}

}  // namespace tarnel::agent::docker
