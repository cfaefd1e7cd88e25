// The small files in the system directory through which nodes meet:
// ONLINE.PRO (who is on which node, written by the host), NOTIFY.<n> (notices
// waiting for node n), USERDOES.<n> and SYSODOES.<n> (what the caller and the
// sysop on node n are doing), LOGOFF.<n> (the other nodes being told that
// node n's caller has left), BELL.<n> (node n's doorbell).
//
// Every operation comes in two forms. The first takes the system directory
// as its first argument and is what the host's own code calls. The second,
// without it, is module code's: a thin wrapper that finds the directory and
// the node in the host binding (host/host_binding.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kPathSize = 80;
using PathBuffer = char[kPathSize];

// ONLINE.PRO holds one record per node; node n's starts at (n - 1) * 64.
struct OnlineRecord {
  char name[36];                  // empty = nobody on the node
  char location[18];              // 36
  std::int16_t status;            // 54, little-endian
  std::uint8_t host_reserved[8];  // 56, the host's own
};
static_assert(offsetof(OnlineRecord, name) == 0);
static_assert(offsetof(OnlineRecord, location) == 36);
static_assert(offsetof(OnlineRecord, status) == 54);
static_assert(offsetof(OnlineRecord, host_reserved) == 56);
static_assert(sizeof(OnlineRecord) == 64);

inline constexpr const char* kOnlineFileName = "ONLINE.PRO";
// The host's lock file beside it: which node is held is told by fcntl locks
// on its bytes, never by its contents.
inline constexpr const char* kNodeLockFileName = "ONLINE.LCK";
inline constexpr const char* kNotifyPrefix = "NOTIFY";
inline constexpr const char* kUserDoesPrefix = "USERDOES";
inline constexpr const char* kSysopDoesPrefix = "SYSODOES";
// LOGOFF.<n>: how far the telling of node n's last caller's departure has
// got (logoff_notice/departure.h).
inline constexpr const char* kDeparturePrefix = "LOGOFF";
// BELL.<n>: node n's doorbell, an empty file its session makes and watches.
// Whoever writes something for node n's caller (a notice that starts its
// NOTIFY file, a kick request) rings it after writing, so that the session
// looks at once and no other session wakes for it. No shorter than the
// files above, so a system path that fits them fits it.
inline constexpr const char* kBellPrefix = "BELL";
static_assert(std::string_view(kBellPrefix).size() <= std::string_view(kUserDoesPrefix).size());

// The system directory a node file is found in.
struct SystemDirectory {
  std::string path;  // a '/' is put after it where it lacks one
};
// path/name, and path/<prefix>.<node>.
std::string system_file(const SystemDirectory& dir, std::string_view name);
std::string node_file(const SystemDirectory& dir, const char* prefix, int node);

// Records first..first+count-1 of an open node table into out, as they are
// on disk (not sealed): a record the end of the file cuts short, and those
// past it, come back zero. The number of whole records read, -1 (errno set)
// on a read error. The one reader of ONLINE.PRO's bytes.
int read_online_table(int fd, int first, int count, OnlineRecord* out);
// The same through read in place of pread(2).
int read_online_table(int fd, int first, int count, OnlineRecord* out,
                      const std::function<ssize_t(int, void*, std::size_t, off_t)>& read);
// Puts a NUL at the end of each text field.
void seal(OnlineRecord& record);

// system_path followed by name. A name that does not fit is not built (false):
// a cut-short name would open another file, e.g. NOTIFY.1 for NOTIFY.12.
bool system_file_name(PathBuffer& out, const char* name);
// "<system_path><prefix>.<node>".
bool node_file_name(PathBuffer& out, const char* prefix, int node);

// Node records 1..count into out[0..count-1], text fields sealed. A node past
// the end of the file, or whose record the end of the file cuts short, comes
// back empty. Returns the number of whole records read, -1 without a file.
int read_online_records(const SystemDirectory& dir, OnlineRecord* out, int count);
int read_online_records(OnlineRecord* out, int count);
// One node's record; false (and an empty record) when it cannot be read whole.
bool read_online_record(const SystemDirectory& dir, int node, OnlineRecord& out);
bool read_online_record(int node, OnlineRecord& out);

// Activity text: the bare bytes, at most 26 meaningful.
inline constexpr std::size_t kActivitySize = 27;
// Always NUL-terminated; cut at the first control byte, trailing spaces gone.
void read_activity(const SystemDirectory& dir, const char* prefix, int node, char (&out)[kActivitySize]);
void read_activity(const char* prefix, int node, char (&out)[kActivitySize]);
// Replaces this node's USERDOES file with text; quietly does nothing on failure.
void write_activity(const char* text);
// Replaces node's activity file (prefix USERDOES or SYSODOES) with text as a
// whole: readers see the old text or the new, never a part, and a failed
// write (a full disk) leaves the old one. False (errno set) when it could not
// be written.
bool replace_activity(const SystemDirectory& dir, const char* prefix, int node, const char* text);
bool replace_activity(const char* prefix, int node, const char* text);

// Rings node's doorbell: opens it for writing and closes it, writing
// nothing. Nothing happens when it is not there (nobody is on the node, or
// its session looks once a second instead) or is not a plain file.
void ring_node_bell(const SystemDirectory& dir, int node);
// The doorbell of the node whose NOTIFY file is at notify_path.
void ring_bell_of_notify_file(const std::string& notify_path);

// Notices. Appends and the owner's read-and-delete hold an fcntl lock on the
// NOTIFY file itself, so no line is lost, doubled or torn however
// many nodes append at once, on one machine or over NFS.
//
// A NOTIFY file takes no notice that would bring it above this: a caller who
// stays on for days, or a flood of messages, cannot fill the disk through
// it. Thousands of notices, so that busy nodes appending faster than the
// owner takes for a while lose none.
inline constexpr std::size_t kNotifyFileLimit = std::size_t{1024} * 1024;
// The most a take reads: a longer file was made by nothing of ours.
inline constexpr std::size_t kNoticeTakeLimit = 2 * kNotifyFileLimit;

// Appends line and "\n" to node's NOTIFY file, whole or not at all: a line
// that cannot be written whole is cut off again. A line that starts the
// file rings the node's doorbell; the session watches the file itself
// from then on. False (errno set) when
// nothing was added: the file cannot be opened, locked within wait_ms
// (EAGAIN) or written, or is full (EFBIG).
bool append_notice(const SystemDirectory& dir, int node, const char* line, int wait_ms);
// The same, calling before_write under the file's lock with where the line
// is to go (the file's inode and size); false from it writes nothing.
using NoticePlace = std::function<bool(std::uint64_t inode, std::uint64_t offset)>;
bool append_notice(const SystemDirectory& dir, int node, const char* line, int wait_ms,
                   const NoticePlace& before_write);
// Whether node's NOTIFY file, under its lock, is still the file of that
// inode with line and "\n" at offset: a notice noted as about to be
// appended was. Nothing when that cannot be told (the owner has taken the
// file since, or it cannot be read).
std::optional<bool> notice_is_at(const SystemDirectory& dir, int node, const char* line, std::uint64_t inode,
                                 std::uint64_t offset, int wait_ms);
bool append_notice(int node, const char* line);
// The same for the NOTIFY file at path.
bool append_notice_at(const char* path, const char* line);
// Reads (up to kNoticeTakeLimit) and deletes node's NOTIFY file. False, and
// contents empty, when there is none or it cannot be read or locked in time.
// A file this node may only read is still read; one the directory does not
// let it delete is emptied when it may be written, else kept as it is.
bool take_notices(const SystemDirectory& dir, int node, std::string& contents);
bool take_notices(int node, std::string& contents);
// The same for the NOTIFY file at path. keep, when given, is called with the
// contents and the file's last change (Unix seconds) while the lock is still
// held, before the file goes: whatever it keeps, no appender can add to or
// take from meanwhile. When it answers false the file is left where and as
// it is (what it holds could not be put anywhere safe).
using NoticeKeeper = std::function<bool(const std::string& contents, std::int64_t changed)>;
bool take_notices_at(const char* path, std::string& contents, const NoticeKeeper& keep = {});
