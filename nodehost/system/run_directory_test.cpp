// The run directories of the sysop's programs: what a sweep takes (a killed
// session's, of this board) and what it never does (a live run's, another
// board's, a link, another user's), and a run's own end.
#include "nodehost/system/run_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/system_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kBoard = "/srv/bbs/";
const std::string kOtherBoard = "/srv/other/";

enum class Left { Directory, Link, Foreign };

// What a program may leave: its drop file, a tree it took its own rights
// from, and a link to a file outside that must not be followed.
void fill_like_a_program(const SystemDir& parent, const std::string& dir) {
  parent.write(dir + "/DOOR32.SYS", "0\r\n");
  fs::create_directories(parent.file(dir + "/save/deeper"));
  parent.write(dir + "/save/deeper/game.dat", "score");
  ASSERT_EQ(::symlink(parent.file("outside/keep.txt").c_str(), parent.file(dir + "/save/escape").c_str()), 0);
  ASSERT_EQ(::chmod(parent.file(dir + "/save").c_str(), 0500), 0);
}

TEST(RunDirectories, TheSweepTakesOnlyThisBoardsDeadOnes) {
  SystemDir parent;
  fs::create_directory(parent.file("outside"));
  parent.write("outside/keep.txt", "not the program's");
  const std::string tag = board_tag(kBoard);
  ASSERT_EQ(tag.size(), 12u);
  ASSERT_NE(board_tag(kOtherBoard), tag);

  const RunDirectory live(parent.path().substr(0, parent.path().size() - 1), kBoard, 2);
  const struct {
    const char* what;
    std::string name;
    Left kind;
    bool removed;
  } cases[] = {
      {"a killed session's", "nodelink-program3-" + tag + "-a1B2c3", Left::Directory, true},
      {"another board's", "nodelink-program3-" + board_tag(kOtherBoard) + "-d4E5f6", Left::Directory, false},
      {"a link named as ours", "nodelink-program3-" + tag + "-g7H8i9", Left::Link, false},
      {"not a run directory", "nodelink-node3-j1K2l3", Left::Directory, false},
      {"the node number missing", "nodelink-program-" + tag + "-m4N5o6", Left::Directory, false},
      {"another user's", "nodelink-program4-" + tag + "-p7Q8r9", Left::Foreign, false},
  };
  for (const auto& c : cases) {
    if (c.kind == Left::Foreign && ::geteuid() != 0) continue;  // making another user's directory needs root
    if (c.kind == Left::Link) {
      ASSERT_EQ(::symlink(parent.file("outside").c_str(), parent.file(c.name).c_str()), 0);
    } else {
      ASSERT_TRUE(fs::create_directory(parent.file(c.name)));
      fill_like_a_program(parent, c.name);
      if (c.kind == Left::Foreign) {
        ASSERT_EQ(::chown(parent.file(c.name).c_str(), 65534, 65534), 0);
      }
    }
  }

  EXPECT_EQ(remove_left_run_directories(parent.path(), kBoard), 1);
  for (const auto& c : cases) {
    if (c.kind == Left::Foreign && ::geteuid() != 0) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(parent.file(c.name))), !c.removed) << c.what;
  }
  EXPECT_TRUE(fs::exists(live.path() + ".")) << "a live run's";
  EXPECT_EQ(parent.read("outside/keep.txt"), "not the program's") << "no link followed";
  // Another board's sweep passes this board's by, dead or alive.
  EXPECT_EQ(remove_left_run_directories(parent.path(), "/srv/third/"), 0);

  // So that SystemDir can remove what was kept.
  for (const auto& c : cases) ::chmod(parent.file(c.name + "/save").c_str(), 0700);
}

TEST(RunDirectories, ARunsOwnGoesWithItWhateverTheProgramLeft) {
  SystemDir parent;
  fs::create_directory(parent.file("outside"));
  parent.write("outside/keep.txt", "not the program's");
  std::string path;
  {
    const RunDirectory run(parent.path().substr(0, parent.path().size() - 1), kBoard, 7);
    path = run.path();
    ASSERT_EQ(path.back(), '/');
    const std::string name = fs::path(path.substr(0, path.size() - 1)).filename();
    EXPECT_EQ(name.rfind("nodelink-program7-" + board_tag(kBoard) + "-", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fill_like_a_program(parent, name);
    ASSERT_EQ(::chmod(path.c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path.substr(0, path.size() - 1))));
  EXPECT_EQ(parent.read("outside/keep.txt"), "not the program's");
}

}  // namespace
