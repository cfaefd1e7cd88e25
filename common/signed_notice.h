// The signed one-line notice one caller (or the sysop) leaves on another
// node, as every notice reader takes it.
#pragma once

#include <cstddef>

#include "host/host_data.h"

inline constexpr std::size_t kNoticeSize = 140;

// One notice is read as a C line read into a 120-byte buffer would take it:
// at most 119 bytes, so a longer line goes on as the next notice.
inline constexpr std::size_t kNoticeLineSize = 120;

// The signed notice line: "|15<alias or name> |07(node <n>)|08: |07<message>".
// False when it does not fit: a notice is never sent cut short.
bool format_node_notice(char (&notice)[kNoticeSize], const UserRecord& sender, int sender_node, const char* message);
// The same line from someone on no node, their place named in its stead:
// "|15<sender> |07(<place>)|08: |07<message>".
bool format_signed_notice(char (&notice)[kNoticeSize], const char* sender, const char* place, const char* message);
