#include "cli/app.hpp"

namespace tarnel::cli {

int run(int, char**) { return 0; }

}  // namespace tarnel::cli
