// The who_online program: the host's start-up around the module.
#include "who_online/who_online.h"
#include "host/startup/module_startup.h"

int main(int argc, char** argv) { return run_module(argc, argv, who_online::main); }
