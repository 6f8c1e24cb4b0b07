// The program's entry point: command line, start-up order, free-port search, version lookup,
// and the start of the model preload.
#pragma once

namespace bracken::app {

int main(int argc, char** argv);

}  // namespace bracken::app
