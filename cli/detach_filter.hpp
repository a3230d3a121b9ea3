#pragma once

#include <string>
#include <string_view>

namespace tarnel::cli {

// Watches terminal input for Ctrl-P Ctrl-Q. A Ctrl-P is held back until the next byte shows
// whether it starts the sequence, across chunks too.
class DetachFilter {
 public:
  struct Outcome {
    // The bytes to send on; empty when the chunk detaches.
    std::string forward;
    bool detach = false;
  };

  Outcome filter(std::string_view chunk);

 private:
  bool ctrl_p_pending_ = false;
};

}  // namespace tarnel::cli
