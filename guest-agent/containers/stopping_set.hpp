#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tarnel::agent {

// The containers whose stop is under way, each for as long as a ticket for it lives. A stop
// gives the process its grace period without the runtime lock; meanwhile the reconciliation
// leaves the container's exit to the stop, which records it and takes the network down itself.
class StoppingSet {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    const std::string& id() const { return id_; }

   private:
    friend class StoppingSet;
    Ticket(StoppingSet* set, std::string id) : set_(set), id_(std::move(id)) {}

    StoppingSet* set_;
    std::string id_;
  };

  Ticket enter(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  void leave(const std::string& id);

  mutable std::mutex mutex_;
  std::multiset<std::string> ids_;
};

}  // namespace tarnel::agent
