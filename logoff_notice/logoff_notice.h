// The logoff announcer: tells every other occupied node that the caller on
// this node has logged off.
#pragma once

namespace logoff_notice {

// The module's entry; takes no parameters. Always returns 0.
int main(int argc, char** argv);

}  // namespace logoff_notice
