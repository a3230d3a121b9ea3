#pragma once

#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// A method's answer from a store operation: the error as it stands, or the value rendered as
// JSON. (std::expected::transform is not in g++ 12.)
template <class T, class Render>
common::Result<nlohmann::json> render(common::Result<T> value, Render render_value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if constexpr (std::is_void_v<T>) {
    return render_value();
  } else {
    return render_value(*value);
  }
}

}  // namespace tarnel::agent
