// Files that readers must only ever see whole: written beside their place
// under a temporary name, then renamed over it, so a reader finds the old
// bytes or the new ones and never a part.
#pragma once

#include <string>

#include "host/file_io.h"  // replace_file_whole

// The file's bytes, at most limit of them; false when it cannot be read,
// with errno: EISDIR for a directory, EINVAL for anything else that is not
// a plain file (a FIFO, a device, a socket), ELOOP for a symbolic link,
// EMLINK for a file with other names too, EPERM for a file of someone who is
// neither this process's user nor (in a directory shared by its group) of
// the directory's group. Never waits for a writer.
bool read_small_file(const std::string& path, std::string& out, std::size_t limit = 4096);

// Why read_small_file refused path, for a sysop: the errno it left in words.
std::string small_file_failure(int error);
