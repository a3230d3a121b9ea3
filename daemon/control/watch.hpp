#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarnel::daemon {

// A latest-value channel: one side publishes snapshots, any number of readers take the most
// recent one. Copies share the value.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = {}) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  void publish(T value) {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(value);
  }

  T latest() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

 private:
  struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnel::daemon
