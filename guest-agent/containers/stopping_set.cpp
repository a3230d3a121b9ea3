/*
 * Ids live in a mutex-guarded multiset, and each ticket's destructor removes one copy, so an id
 * stays present while any ticket for it lives.
 */
#include "guest-agent/containers/stopping_set.hpp"

#include <utility>

namespace tarnel::agent {

StoppingSet::Ticket::Ticket(Ticket&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), id_(std::move(other.id_)) {}

StoppingSet::Ticket::~Ticket() {
  if (set_ != nullptr) set_->leave(id_);
}

StoppingSet::Ticket StoppingSet::enter(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
  return Ticket(this, id);
}

bool StoppingSet::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

void StoppingSet::leave(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Erasing one element by iterator, not by key, keeps the copies held by other live tickets for
  // the same id.
  if (auto found = ids_.find(id); found != ids_.end()) ids_.erase(found);
}

}  // namespace tarnel::agent
