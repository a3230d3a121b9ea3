#include "cli/detach_filter.hpp"

namespace tarnel::cli {
namespace {

constexpr char ctrl_p = 16;
constexpr char ctrl_q = 17;

}  // namespace

DetachFilter::Outcome DetachFilter::filter(std::string_view chunk) {
  Outcome outcome;
  for (const char byte : chunk) {
    if (ctrl_p_pending_) {
      ctrl_p_pending_ = false;
      // Nothing of a detaching chunk reaches the process, not even what came before.
      if (byte == ctrl_q) return Outcome{.forward = {}, .detach = true};
      outcome.forward.push_back(ctrl_p);
    }
    if (byte == ctrl_p) {
      ctrl_p_pending_ = true;
    } else {
      outcome.forward.push_back(byte);
    }
  }
  return outcome;
}

}  // namespace tarnel::cli
