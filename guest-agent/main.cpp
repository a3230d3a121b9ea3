/*
 * Entry point: passes the arguments to run and returns its result.
 */
#include "guest-agent/app.hpp"

int main(int argc, char** argv) { return tarnel::agent::run(argc, argv); }
