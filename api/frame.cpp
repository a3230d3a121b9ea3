/*
 * Gives frame_errc values a std::error_category named "frame", so they convert to std::error_code
 * with readable messages. The category is one function-local static, so every frame code carries
 * the same category object.
 */
#include "api/frame.hpp"

namespace tarnel::api {
namespace {

class FrameCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "frame"; }
  std::string message(int value) const override {
    switch (static_cast<frame_errc>(value)) {
      case frame_errc::incomplete_response:
        return "incomplete response";
      case frame_errc::frame_exceeds_limit:
        return "frame exceeds limit";
    }
    // Integer values outside the enum fall through to this generic message.
    return "frame error";
  }
};

}  // namespace

const std::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

std::error_code make_error_code(frame_errc e) { return {static_cast<int>(e), frame_category()}; }

}  // namespace tarnel::api
