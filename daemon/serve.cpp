#include "daemon/serve.hpp"

namespace tarnel::daemon {

common::Result<void> serve(const ServeArgs&) {
  return common::fail("Running the managed VM is not available yet");
}

}  // namespace tarnel::daemon
