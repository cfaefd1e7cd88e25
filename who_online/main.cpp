// The who_online program: the host's start-up around the module.
#include "host/startup/module_startup.h"
#include "who_online/who_online.h"

int main(int argc, char** argv) { return run_module(argc, argv, who_online::main); }
