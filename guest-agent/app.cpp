#include "guest-agent/app.hpp"

namespace tarnel::agent {

int run(int, char**) { return 0; }

}  // namespace tarnel::agent
