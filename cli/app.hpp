#pragma once

namespace tarnel::cli {

// The whole program behind main(): parses argv, runs, returns the exit status.
int run(int argc, char** argv);

}  // namespace tarnel::cli
