// Whether inotify can hear every writer of a file system's files. It hears
// the writes this machine's kernel makes; on a disk of this machine alone
// that is every write, but on a network or cluster file system (NFS,
// GlusterFS over FUSE, SMB, Ceph, 9p, OCFS2, GFS2) other machines write
// without this kernel knowing. A session may rest on its watch only where
// the watch hears everyone.
#pragma once

#include <optional>
#include <string>

// What a statfs(2) f_type names.
struct FileSystemKind {
  std::string name;  // "xfs", "nfs"; for one not known, "type " and its magic number in hex
  bool known = false;
  bool every_writer_local = false;  // only this machine writes it, so inotify hears every write
};

// Only the file systems known to live on this machine alone count as
// local; one not known is taken for one others may write too.
FileSystemKind file_system_kind(unsigned long magic);

// Why a watch in dir may miss writes, as the log says it; nothing when it
// hears every writer. A directory that cannot be looked at counts as missed.
std::optional<std::string> writers_unheard_in(const std::string& dir);
