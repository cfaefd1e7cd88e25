// Two C calls whose results nobody can act on, each said once here rather
// than at every call: a note on stderr (its failure has nowhere left to be
// told) and a format into a buffer sized for the text it takes (a text that
// is cut is cut on purpose, as with "%-26.26s").
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// snprintf into out, always ended with a NUL.
[[gnu::format(printf, 3, 4)]] inline void format_into(char* out, std::size_t size, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  (void)std::vsnprintf(out, size, format, arguments);
  va_end(arguments);
}

// fprintf to stderr.
[[gnu::format(printf, 1, 2)]] inline void tell_stderr(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  (void)std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}
