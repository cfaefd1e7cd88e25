// One node-list refresh with aliases, against a full user base on disk,
// beside the least any alias look-up must cost: one read of every record.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/node_files.h"
#include "host/host_data.h"
#include "host/host_binding.h"
#include "host/unwatched_host.h"
#include "host/user_base.h"
#include "who_online/node_list.h"
#include "who_online/screen_state.h"

namespace {

constexpr int kUsers = 32767;

std::string user_name(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "Caller %05d", index);
  return name;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nodelink-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/";
}

struct BenchSystem {
  std::string dir;
  HostData data{};
  UnwatchedHost host;

  BenchSystem() : dir(make_temp_dir()), host(dir + kUserBaseName) {

    std::vector<UserRecord> users(kUsers);
    for (int i = 0; i < kUsers; ++i) {
      set_text_field(users[static_cast<std::size_t>(i)].name, user_name(i));
      char alias[32];
      std::snprintf(alias, sizeof alias, "Handle %05d", i);
      set_text_field(users[static_cast<std::size_t>(i)].alias, alias);
    }
    const std::string users_path = dir + kUserBaseName;
    std::ofstream(users_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(users.data()), static_cast<std::streamsize>(users.size() * sizeof users[0]));

    data.user_count = count_user_records(users_path.c_str());
    data.node_number = 1;
    set_text_field(data.system_path, dir);
    set_text_field(data.config.sysop_name, "Sam Sysop");
    bind_host(&data, &host);
    who_online::ansi_mode = true;
    who_online::list_row = 6;
  }
  ~BenchSystem() {
    bind_host(nullptr, nullptr);
    std::filesystem::remove_all(dir);
  }

  // nodes occupied nodes: all but the last are the base's last users, so
  // the pass meets them only near its end; the last matches nobody, so
  // the whole base is read.
  std::vector<OnlineRecord> occupy(int nodes) {
    std::vector<OnlineRecord> table(static_cast<std::size_t>(nodes));
    for (int node = 1; node <= nodes; ++node) {
      OnlineRecord& record = table[static_cast<std::size_t>(node - 1)];
      set_text_field(record.name, node == nodes ? std::string("Nobody Known") : user_name(kUsers - nodes + node));
      set_text_field(record.location, "Somewhere");
      record.status = -2;
      std::ofstream(dir + "USERDOES." + std::to_string(node)) << "Reading mail";
    }
    std::ofstream(dir + kOnlineFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof table[0]));
    data.config.node_count = static_cast<std::int16_t>(nodes);
    return table;
  }
};

BenchSystem* bench_system = nullptr;

void report_reads(benchmark::State& state, long long before) {
  state.counters["user_reads"] =
      benchmark::Counter(static_cast<double>(bench_system->host.user_reads() - before) / static_cast<double>(state.iterations()));
}

void BM_ReadWholeUserBase(benchmark::State& state) {
  UnwatchedHost& host = bench_system->host;
  const long long before = host.user_reads();
  UserRecord record;
  for (auto _ : state) {
    for (std::int32_t index = 0; index < kUsers; ++index) {
      benchmark::DoNotOptimize(host.read_user_record(&record, index));
    }
  }
  report_reads(state, before);
}
BENCHMARK(BM_ReadWholeUserBase)->Unit(benchmark::kMillisecond);

void BM_ListNodesOnePass(benchmark::State& state) {
  bench_system->occupy(static_cast<int>(state.range(0)));
  const long long before = bench_system->host.user_reads();
  for (auto _ : state) who_online::list_nodes(true);
  report_reads(state, before);
}
BENCHMARK(BM_ListNodesOnePass)->Arg(25)->Arg(250)->Unit(benchmark::kMillisecond);

// What one refresh's alias look-ups cost when every node scans on its own.
void BM_PerNodeScan(benchmark::State& state) {
  const std::vector<OnlineRecord> table = bench_system->occupy(static_cast<int>(state.range(0)));
  const long long before = bench_system->host.user_reads();
  for (auto _ : state) {
    for (const OnlineRecord& record : table) {
      who_online::NameArea name;
      std::memcpy(name, record.name, sizeof name);
      who_online::lookup_alias(name);
      benchmark::DoNotOptimize(name);
    }
  }
  report_reads(state, before);
}
BENCHMARK(BM_PerNodeScan)->Arg(25)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchSystem system;
  bench_system = &system;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_system = nullptr;
  return 0;
}
