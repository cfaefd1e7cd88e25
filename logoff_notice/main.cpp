// The logoff_notice program: the host's start-up around the module.
#include "host/startup/module_startup.h"
#include "logoff_notice/logoff_notice.h"

int main(int argc, char** argv) { return run_module(argc, argv, logoff_notice::main); }
