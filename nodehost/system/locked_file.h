// Small files in the system directory that several sessions change at once
// (the last callers, the sign-ups of the last hour): read, changed and
// written back whole under one lock, so no change is lost to another.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Opens (making it, as every node file is made, when missing) and locks
// path, hands its bytes to change and writes back what change leaves.
// False with errno set when the file cannot be used; nothing is lost then
// but this change.
bool change_locked_file(const std::string& path, const std::function<void(std::string&)>& change);

// The file's bytes (at most limit) under a shared lock; a missing file is
// empty. False with errno set when it cannot be read.
bool read_locked_file(const std::string& path, std::string& out, std::size_t limit);
