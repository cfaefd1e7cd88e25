// The notify_check program: the host's start-up around the module.
#include "host/startup/module_startup.h"
#include "notify_check/notify_check.h"

int main(int argc, char** argv) { return run_module(argc, argv, notify_check::main); }
