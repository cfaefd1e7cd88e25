#include "nodehost/commands/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/best_effort.h"

namespace {
int first_write_error = 0;
}  // namespace

void write_out(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && first_write_error == 0) {
    first_write_error = errno;
  }
}

bool finish_standard_output() {
  // stdout first: std::cout writes through it, and flushing it again would
  // find nothing left and keep no reason.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_error = flushed ? 0 : errno;
  std::cout.flush();
  if (flushed && std::ferror(stdout) == 0 && !std::cout.fail() && first_write_error == 0) return true;
  const int reason = first_write_error != 0 ? first_write_error : flush_error;
  tell_stderr("nodehost: standard output: %s\n", reason != 0 ? std::strerror(reason) : "write error");
  return false;
}
