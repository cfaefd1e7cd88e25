// Reading and writing whole files and descriptors: the few loops every
// caller of read(2) and write(2) needs, written once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Reads from fd into out (replacing what it held) until end of file or
// limit bytes. False, errno set, on a read error; out then holds what came.
bool read_all(int fd, std::string& out, std::size_t limit);
// Up to size bytes at offset, retrying short reads; the count read, -1
// (errno set) on a read error. Fewer than size means the file ended.
ssize_t read_at(int fd, void* out, std::size_t size, off_t offset);
// Writes every byte, retrying EINTR and short writes. False, errno set, on
// failure; written (when given) says how many bytes went out.
bool write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Files in a system directory are private to its owner (0600), or shared
// read-write with the directory's group (0660) when the directory is set
// up for sharing between Unix users: group-writable and set-group-ID, so
// that every file made in it gets the directory's group.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kSharedFileMode = 0660;
bool directory_shared_by_group(mode_t directory_mode);
mode_t node_file_mode(const char* path);  // for a file to be made at path

// Replaces path with bytes as a whole: written beside it under a temporary
// name that no reader opens (".NAME.XXXXXX"), in node_file_mode, then
// renamed over it. A reader sees the old bytes or the new, a failed write
// (a full disk) leaves the old, and a symbolic link at path is replaced,
// never followed. False, errno set and path unchanged, when it cannot be done.
bool replace_file_whole(const std::string& path, std::string_view bytes);
