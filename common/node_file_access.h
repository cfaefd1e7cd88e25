// How every file in the system directory is opened, made and locked.
//
// The directory is shared: other processes, and on a shared system other
// Unix users of its group, make and delete files in it. So a node file is
// never opened through a symbolic link (someone could point NOTIFY.3 at a
// file of ours and have us show or extend it), is made with a mode of our
// choosing rather than the umask's, and no lock is waited for without end.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include "host/file_io.h"  // node_file_mode, the mode a node file is made in

// open(2) on a node file: never through a symbolic link (ELOOP), close-on-
// exec. With O_CREAT a file that is made gets node_file_mode exactly,
// whatever the umask; an existing one keeps its own mode. A stale handle
// (ESTALE) is opened once more.
int open_node_file(const char* path, int flags);

// On a network file system a node file's handle goes stale (ESTALE) when
// another machine replaced the file or the server forgot the handle; a
// fresh open finds the file as it now is. Runs attempt, which opens what it
// uses itself, once more when it failed with ESTALE; its answer, errno
// from the last run when false.
template <typename Attempt>
bool again_if_stale(Attempt&& attempt) {
  if (attempt()) return true;
  if (errno != ESTALE) return false;
  return attempt();
}
// fopen(path, "rb") for a node file.
std::FILE* open_node_file_for_reading(const char* path);

// Longest wait for a node file's lock. Locks are held for one short read or
// write, so a longer wait means a process holding one has stopped; the
// reader or writer gives up and says so rather than freeze its caller.
inline constexpr int kLockWaitLimitMs = 2000;

enum class LockResult {
  Locked,
  NoLocks,   // the file system keeps no locks (NFS without its lock daemon)
  TimedOut,  // another process held it for the whole wait
  Failed,    // errno says why
};
// Whose the lock is: the process's (F_SETLK; closing any descriptor of the
// file drops it), or the open file description's (F_OFD_SETLK).
enum class LockOwner { Process, OpenFile };

// Takes a whole-file fcntl lock, F_WRLCK or F_RDLCK, waiting at most
// wait_ms. TimedOut leaves errno EAGAIN.
LockResult lock_whole_file(int fd, short type, int wait_ms = kLockWaitLimitMs, LockOwner owner = LockOwner::Process);
// The same for length bytes from start (0: to the end, however it grows).
LockResult lock_file_range(int fd, short type, off_t start, off_t length, int wait_ms, LockOwner owner);
