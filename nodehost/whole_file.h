// Files that readers must only ever see whole: written beside their place
// under a temporary name, then renamed over it, so a reader finds the old
// bytes or the new ones and never a part.
#pragma once

#include <string>

#include "host/file_io.h"  // replace_file_whole

// The file's bytes, at most limit of them; false when it cannot be read.
bool read_small_file(const std::string& path, std::string& out, std::size_t limit = 4096);
