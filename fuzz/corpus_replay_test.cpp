// Every file of every target's corpus through that target. A crash, a
// sanitizer report or a broken check ends the test binary, naming the file
// in the trace printed before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "host/best_effort.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpusDir = FUZZ_CORPUS_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplay, EveryFileRunsCleanly) {
  const FuzzTarget target = GetParam();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kCorpusDir / target.name)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seeds for " << target.name;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    tell_stderr("replaying %s\n", file.c_str());
    const std::string bytes = read_file(file);
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // The empty input too, which no corpus needs to hold.
  EXPECT_EQ(target.run(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, testing::ValuesIn(kFuzzTargets),
                         [](const testing::TestParamInfo<FuzzTarget>& tested) {
                           return std::string(tested.param.name);
                         });

// A corpus folder no target claims would never be replayed.
TEST(CorpusFolders, EachBelongsToATarget) {
  std::set<std::string> names;
  for (const FuzzTarget& target : kFuzzTargets) names.insert(target.name);
  for (const auto& entry : fs::directory_iterator(kCorpusDir)) {
    EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path() << " belongs to no fuzz target";
  }
}

}  // namespace
