// The start-up every module executable runs: it takes the hand-over nodehost
// left (the context file named in NODELINK_CONTEXT), binds the terminal
// services on fds 0 and 1, runs the module and returns its exit status.
// Started without a hand-over, a module prints the SDK banner and returns
// kExitStartedDirectly.
#pragma once

int run_module(int argc, char** argv, int (*module_main)(int, char**));
