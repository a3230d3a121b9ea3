#pragma once

#include "common/error.hpp"

namespace tarnel::cli {

// Asks on the terminal before `system prune` deletes anything; succeeds only on "y" or "yes".
// Refuses at once when standard input is not a terminal, without reading it.
common::Result<void> confirm_prune();

}  // namespace tarnel::cli
