// The user base: SYSTEM/USERS.DAT, an array of UserRecord with no header.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_io.h"
#include "host/host_data.h"

inline constexpr const char* kUserBaseName = "USERS.DAT";
// The host counts users in 16 bits; records past this are never looked at.
inline constexpr std::int32_t kMaxUserRecords = 32767;

// Reads record index (from 0) of the user base at path into out, with its
// text fields sealed. False for a missing file, a negative index or a record
// past the end (a record cut short by the end of the file included).
bool read_user_record_at(const char* path, std::int32_t index, UserRecord& out);

// Number of whole records in the user base, saturated at 32767 as the host's
// 16-bit user count requires; 0 when the file is missing.
std::int16_t count_user_records(const char* path);

// The host's rule for user names: equal but for the letter case of A to Z.
// Other bytes (CP437 letters included) must be equal as they are, whatever
// the process's locale says.
bool user_names_match(const char* a, const char* b);
bool user_names_match(std::string_view a, std::string_view b);

// A name field as the sealed record holds it: up to its NUL or its last byte.
std::string_view user_name_text(const UserRecord& record);

// An index from user name to the first record holding it, under the host's
// name rule. It holds record numbers only; the names stay wherever the
// records are, and name_of hands them out (a null view: the record cannot
// be read and is left out, as a scan skips it).
class UserNameIndex {
 public:
  using NameOf = std::function<std::string_view(std::int32_t)>;

  void build(std::int32_t count, const NameOf& name_of);
  void clear() { slots_.clear(); }
  bool built() const { return !slots_.empty(); }
  // The first record whose name matches, -1 when none does.
  std::int32_t find(std::string_view name, const NameOf& name_of) const;

 private:
  std::vector<std::int32_t> slots_;  // open addressing, -1 for empty
};

// How the user base reaches the file's bytes: mmap(2), and the plain read
// it falls back to where a file system refuses mappings (a direct-io FUSE
// mount answers ENODEV). Tests put failing ones in their place.
struct UserBaseAccess {
  void* (*map)(void* at, std::size_t length, int protection, int flags, int fd, off_t offset) = ::mmap;
  ssize_t (*read)(int fd, void* out, std::size_t size, off_t offset) = read_at;
};

// The user base served from memory: one shared read-only mapping of the file,
// mapped again when the file changes (another size, mtime or inode), so what
// a reader sees is always what the file holds. Where the file cannot be
// mapped it is read whole into memory instead, again at every change. Reads
// are bounds-checked copies; a file cut short under the mapping ends the
// read, not the process.
class UserBase {
 public:
  // Look-ups by name look at the file again once this long has passed since
  // the last look: once per refresh of a viewer, however many names it shows.
  static constexpr std::chrono::milliseconds kLookUpRecheck{250};

  explicit UserBase(std::string path, std::chrono::milliseconds look_up_recheck = kLookUpRecheck,
                    UserBaseAccess access = {});
  ~UserBase();
  UserBase(const UserBase&) = delete;
  UserBase& operator=(const UserBase&) = delete;

  // One stat of the file; maps it again (and forgets the name index) when it
  // changed. A missing or unreadable file leaves an empty base; an
  // unreadable one also leaves problem() saying why.
  void refresh();

  // Why the last look could neither map nor read a file that is there
  // ("Input/output error"); empty otherwise (a missing file is no problem:
  // a new system has no users yet). problem() is the same with the file
  // named, "cannot read PATH: reason", or empty.
  const std::string& unreadable() const { return problem_; }
  std::string problem() const { return problem_.empty() ? problem_ : "cannot read " + path_ + ": " + problem_; }
  // Whether the records come from a plain read because mapping was refused,
  // and why it was.
  bool read_without_mapping() const { return !copy_.empty(); }
  const std::string& mapping_refused() const { return mapping_refused_; }

  // Whole records in the mapping, at most kMaxUserRecords.
  std::int32_t count() const { return count_; }

  // Record index, text fields sealed. A read of record 0 (the start of a
  // scan) or past the mapped end looks at the file first, so a scan sees
  // the base as it is when it starts.
  bool read(std::int32_t index, UserRecord& out);

  // The first record whose name matches name under the host's rule, through
  // an index built on first use after each change; -1 when none matches.
  // Looks at the file first unless it did so within the recheck time. out,
  // when given, gets the record.
  std::int32_t find(std::string_view name, UserRecord* out);

  // The first record whose name matches name under the host's rule, -1 when
  // none does, looking at the file first. Every record's name is compared,
  // however early the match: the time it takes tells nothing of where (or
  // whether) the name is. A file cut short under the mapping part way ends
  // the scan with what it found before.
  std::int32_t scan_for(std::string_view name);

 private:
  void unmap();
  std::string_view name_at(std::int32_t index) const;

  bool load(int fd, std::size_t bytes);

  std::string path_;
  std::chrono::milliseconds recheck_;
  UserBaseAccess access_;
  std::vector<UserRecord> copy_;  // the records, where the file could not be mapped
  std::string problem_;
  std::string mapping_refused_;
  std::chrono::steady_clock::time_point looked_at_{};
  const UserRecord* records_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::int32_t count_ = 0;
  bool looked_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = -1;
  struct timespec mtime_ {};
  UserNameIndex index_;
};
