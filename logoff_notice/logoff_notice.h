// The logoff announcer: tells every other occupied node that the caller on
// this node has logged off.
#pragma once

namespace logoff_notice {

// Appends text as one notice to the NOTIFY file of every node that ONLINE.PRO
// shows occupied, except this one.
void broadcast_line(const char* text);

// The module's entry; takes no parameters. Always returns 0.
int main(int argc, char** argv);

}  // namespace logoff_notice
