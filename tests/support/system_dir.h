// A real, temporary system directory for tests, removed with everything in it.
#pragma once

#include <string>
#include <vector>

#include "common/node_files.h"

class SystemDir {
 public:
  SystemDir();
  ~SystemDir();
  SystemDir(const SystemDir&) = delete;
  SystemDir& operator=(const SystemDir&) = delete;

  const std::string& path() const { return path_; }  // ends in '/'
  std::string file(const std::string& name) const { return path_ + name; }

  void write(const std::string& name, const std::string& bytes) const;
  // The file's bytes; has is false (and the result empty) when it is missing.
  std::string read(const std::string& name, bool* has = nullptr) const;
  bool exists(const std::string& name) const;
  // Replaces the line of the file that starts with prefix (not its first
  // line) with line; false when no line starts so.
  bool replace_line(const std::string& name, const std::string& prefix, const std::string& line) const;
  void remove(const std::string& name) const;

  // Node's record in ONLINE.PRO; empty when the table does not hold it whole.
  OnlineRecord read_online(int node) const;
  // ONLINE.PRO from records, node 1 first.
  void write_online(const std::vector<OnlineRecord>& nodes) const;
  // The name of every whole record of a node table (ONLINE.PRO here, or one
  // under a subdirectory), node 1 first; "" for a free node.
  std::vector<std::string> online_names(const std::string& table = kOnlineFileName) const;

 private:
  std::string path_;
};

OnlineRecord online(const std::string& name, const std::string& location = "", short status = 0);
