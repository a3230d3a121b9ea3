#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarnel::agent {

// A fixed number of slots taken without waiting: a request that finds none free is refused at
// once. Each taken slot is a Permit that gives the slot back when it goes away; permits may
// outlive the Slots object.
class Slots {
  struct State {
    explicit State(std::size_t slots) : count(slots) {}
    const std::size_t count;
    std::atomic<std::size_t> taken{0};
  };

 public:
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (state_) state_->taken.fetch_sub(1);
    }

   private:
    friend class Slots;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Slots(std::size_t count) : state_(std::make_shared<State>(count)) {}

  std::optional<Permit> try_take() {
    std::size_t taken = state_->taken.load();
    do {
      if (taken >= state_->count) return std::nullopt;
    } while (!state_->taken.compare_exchange_weak(taken, taken + 1));
    return Permit(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnel::agent
