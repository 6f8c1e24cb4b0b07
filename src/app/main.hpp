// The program's entry point: the command line, then a run of the program (app/program.hpp)
// from start-up until SIGINT or SIGTERM stops it cleanly.
#pragma once

namespace bracken::app {

// Exit status: 0 after --version, --help or a clean stop; 1 when start-up fails; 2 for a bad
// command line; 128 + the signal's number when a second signal cuts a stop short.
int main(int argc, char** argv);

}  // namespace bracken::app
