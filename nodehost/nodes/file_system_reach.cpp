#include "nodehost/nodes/file_system_reach.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/best_effort.h"

namespace {

// Not in every kernel's header.
constexpr unsigned long kZfsMagic = 0x2fc12fc1;
constexpr unsigned long kBcachefsMagic = 0xca451a4e;
constexpr unsigned long kJfsMagic = 0x3153464a;
constexpr unsigned long kGfs2Magic = 0x01161970;

struct Known {
  unsigned long magic;
  std::string_view name;
  bool local;
};

constexpr std::array kKnown{
    Known{EXT4_SUPER_MAGIC, "ext2/ext3/ext4", true},  // one magic for all three
    Known{XFS_SUPER_MAGIC, "xfs", true},
    Known{BTRFS_SUPER_MAGIC, "btrfs", true},
    Known{TMPFS_MAGIC, "tmpfs", true},
    Known{RAMFS_MAGIC, "ramfs", true},
    Known{F2FS_SUPER_MAGIC, "f2fs", true},
    // A container's root: writes through it are this kernel's, whichever
    // layer they land in.
    Known{OVERLAYFS_SUPER_MAGIC, "overlayfs", true},
    Known{kZfsMagic, "zfs", true},
    Known{kBcachefsMagic, "bcachefs", true},
    Known{REISERFS_SUPER_MAGIC, "reiserfs", true},
    Known{kJfsMagic, "jfs", true},
    Known{NILFS_SUPER_MAGIC, "nilfs2", true},
    // Named for the log; written by other machines too.
    Known{NFS_SUPER_MAGIC, "nfs", false},
    Known{FUSE_SUPER_MAGIC, "fuse (GlusterFS, sshfs, ...)", false},
    Known{SMB_SUPER_MAGIC, "smb", false},
    Known{CIFS_SUPER_MAGIC, "cifs", false},
    Known{SMB2_SUPER_MAGIC, "smb2", false},
    Known{CEPH_SUPER_MAGIC, "ceph", false},
    Known{V9FS_MAGIC, "9p", false},
    Known{AFS_SUPER_MAGIC, "afs", false},
    Known{AFS_FS_MAGIC, "afs", false},
    Known{OCFS2_SUPER_MAGIC, "ocfs2", false},
    Known{kGfs2Magic, "gfs2", false},
};

}  // namespace

FileSystemKind file_system_kind(unsigned long magic) {
  for (const Known& known : kKnown) {
    if (known.magic == magic) return {std::string(known.name), true, known.local};
  }
  char hex[32];
  format_into(hex, sizeof hex, "type 0x%lx", magic);
  return {hex, false, false};
}

std::optional<std::string> writers_unheard_in(const std::string& dir) {
  struct statfs fs {};
  int result;
  while ((result = ::statfs(dir.c_str(), &fs)) != 0 && errno == EINTR) {
  }
  if (result != 0) return "cannot tell the file system of " + dir + ": " + std::strerror(errno);
  // f_type is signed on some architectures; the magic numbers are 32 bits.
  const FileSystemKind kind = file_system_kind(static_cast<unsigned long>(fs.f_type) & 0xffffffffUL);
  if (kind.every_writer_local) return std::nullopt;
  std::string named = dir;  // as the sysop wrote it, without the slash the system's path ends in
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  if (!kind.known) return named + " is on a file system not known to be this machine's alone (" + kind.name + ")";
  return named + " is on " + kind.name + ", where inotify hears no other machine's writes";
}
