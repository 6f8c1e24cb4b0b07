/*
 * Passes the command line unchanged to bracken::app::main, whose result becomes the exit status.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return bracken::app::main(argc, argv); }
