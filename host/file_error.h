// How host code reports a failure to do with a file: one exception type
// that carries the file and the reason, so every message a sysop reads
// names the file that failed ("PATH: REASON", or "DOING PATH: REASON").
// Host errors about one file derive from it. Lower layers return bool and
// leave errno; the code that knows the path turns that into a FileError.
// Module code keeps its quiet failures and never throws this.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

struct FileError : std::runtime_error {
  FileError(std::string file, std::string why)
      : std::runtime_error(file + ": " + why), path(std::move(file)), reason(std::move(why)) {}
  // "DOING PATH: REASON", as in "cannot use the node table /srv/bbs/ONLINE.LCK: Is a directory".
  FileError(const std::string& doing, std::string file, std::string why)
      : std::runtime_error(doing + " " + file + ": " + why), path(std::move(file)), reason(std::move(why)) {}
  // The same failure told as part of a larger task: "CONTEXT: MESSAGE".
  FileError(const std::string& context, const FileError& failure)
      : std::runtime_error(context + ": " + failure.what()), path(failure.path), reason(failure.reason) {}
  // A message worded otherwise (a hint of what to do), about file all the same.
  static FileError worded(const std::string& message, std::string file, std::string why) {
    return FileError(message, std::move(file), std::move(why), Worded{});
  }
  std::string path;
  std::string reason;

 private:
  struct Worded {};
  FileError(const std::string& message, std::string file, std::string why, Worded)
      : std::runtime_error(message), path(std::move(file)), reason(std::move(why)) {}
};

// The FileError for path with errno's text as the reason.
FileError file_error(const std::string& path, int error = errno);
[[noreturn]] void throw_file_error(const std::string& path, int error = errno);
