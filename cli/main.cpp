/*
 * Program entry point; all work is handed to the CLI's run function.
 */
#include "cli/app.hpp"

int main(int argc, char** argv) { return tarnel::cli::run(argc, argv); }
