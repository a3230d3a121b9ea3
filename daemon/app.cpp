#include "daemon/app.hpp"

namespace tarnel::daemon {

int run(int, char**) { return 0; }

}  // namespace tarnel::daemon
