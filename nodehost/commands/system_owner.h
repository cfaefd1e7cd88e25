// The sysop's tools act as the system directory's owner: the files they make
// (notices, activity texts, requests to end a call) must be the sessions'
// to read, change and delete.
#pragma once

#include <string>

// Run by root: becomes the directory's owner (its user and group, no other
// groups) for the rest of the process. Run by anyone else than the owner:
// throws CommandError saying who may use the command.
void act_as_system_owner(const std::string& system_path, const std::string& command);
