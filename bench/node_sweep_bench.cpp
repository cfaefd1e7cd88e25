// What a session's periodic sweep costs when nobody has died, the case of
// almost every sweep: one read of ONLINE.PRO and one lock test per occupied
// node, or on a busy board one read of the kernel's list of locks and a test
// of one node. Every node is taken, each lock held through a descriptor of
// its own, as N sessions would hold them; the sizes around where the list
// starts to pay show whether it still does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nodehost/nodes/node_claim.h"

namespace {

class FullBoard {
 public:
  explicit FullBoard(int nodes) {
    std::string pattern = "/tmp/nodelink-sweep-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern + "/";
    claims_.resize(static_cast<std::size_t>(nodes));
    for (int node = 1; node <= nodes; ++node) {
      if (claim_node(path_, nodes, node, "Caller " + std::to_string(node), "",
                     claims_[static_cast<std::size_t>(node - 1)])
              .node != node) {
        std::abort();
      }
    }
  }
  ~FullBoard() {
    claims_.clear();
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<NodeClaim> claims_;
};

void BM_SweepFindingNobodyDead(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const FullBoard board(nodes);
  for (auto _ : state) {
    const SettleResult swept = sweep_stale_records(board.path(), nodes, {});
    if (swept.failed() || swept.cleared != 0) state.SkipWithError("a live session was swept");
    benchmark::DoNotOptimize(swept.cleared);
  }
  state.counters["lock_tests"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SweepFindingNobodyDead)
    ->Arg(8)
    ->Arg(100)
    ->Arg(250)
    ->Arg(400)
    ->Arg(600)
    ->Arg(999)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
