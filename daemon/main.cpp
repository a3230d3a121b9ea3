/*
 * Entry point of the daemon; all work is handed to run.
 */
#include "daemon/app.hpp"

int main(int argc, char** argv) { return tarnel::daemon::run(argc, argv); }
