#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tarnel::common {

// A counting semaphore that never queues: a permit is either free now or refused. Copies share
// the same permits, and permits may outlive every copy.
class Limiter {
 public:
  // Returns its permit to the limiter when it goes away.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        available_ = std::move(other.available_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Limiter;
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> available)
        : available_(std::move(available)) {}
    void release() {
      if (available_) std::exchange(available_, nullptr)->fetch_add(1);
    }
    std::shared_ptr<std::atomic<std::size_t>> available_;
  };

  explicit Limiter(std::size_t permits)
      : available_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

  std::optional<Permit> try_acquire() const {
    auto free = available_->load();
    do {
      if (free == 0) return std::nullopt;
    } while (!available_->compare_exchange_weak(free, free - 1));
    return Permit(available_);
  }

  std::size_t available() const { return available_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> available_;
};

}  // namespace tarnel::common
