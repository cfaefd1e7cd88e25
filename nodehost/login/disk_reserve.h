// The room a board keeps on its file system: a session that ends must be
// able to write its caller's unread notices and its departure, so no new
// call starts once the system directory's file system is down to its last
// few megabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char* kBoardFull = "The board is full. Please call again later.";

// The bytes free to nodehost on the file system of system_path (statvfs's
// f_bavail), or nothing when that cannot be told.
std::optional<std::uint64_t> free_bytes(const std::string& system_path);

// Why a new call is refused: "N KiB free, below the reserve of M MB";
// nothing when it may start (the reserve is 0, there is room, or the free
// space cannot be told: a file system that cannot say is not counted full).
std::optional<std::string> reserve_refusal(const std::string& system_path, int reserve_mb);
