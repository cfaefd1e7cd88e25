// Files that readers must only ever see whole: written beside their place
// under a temporary name, then renamed over it, so a reader finds the old
// bytes or the new ones and never a part.
#pragma once

#include <string>
#include <string_view>

// Replaces path with bytes, in the mode the node files get (0600, or 0660
// in a directory shared by its group).
// False, errno set and nothing changed at path, when it cannot be done.
bool replace_file_whole(const std::string& path, std::string_view bytes);

// The file's bytes, at most limit of them; false when it cannot be read.
bool read_small_file(const std::string& path, std::string& out, std::size_t limit = 4096);
