// One temporary system directory per process for the targets that need real
// files; emptied at the start of every run so no run sees another's files,
// and removed when the process ends.
#pragma once

#include <string>
#include <string_view>

// The directory, ending in '/'; made on first use.
const std::string& scratch_dir();
// Empties the directory (folders in it included) and returns its path.
const std::string& fresh_scratch_dir();
// Writes bytes as the file name (relative to the directory); true when written.
bool put_scratch_file(const std::string& name, std::string_view bytes);
bool scratch_file_exists(const std::string& name);
