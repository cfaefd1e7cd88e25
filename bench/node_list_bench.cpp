// One node-list refresh with aliases on and off, against user bases of 1k,
// 8k and 32k records on disk, beside the least any alias look-up must cost:
// mapping the base and touching every name and alias in it; and a 32 MiB
// memcpy as the machine's own yardstick. All in one run, so that the ratios
// come from the same machine state.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/node_files.h"
#include "host/host_binding.h"
#include "host/host_data.h"
#include "host/unique_fd.h"
#include "host/unwatched_host.h"
#include "host/user_base.h"
#include "who_online/node_list.h"
#include "who_online/screen_state.h"

namespace {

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

// A system directory with a user base of `users` records (every one with an
// alias), the host data of a viewer on node 1, and an unwatched host over it.
struct BenchSystem {
  int users;
  std::string dir;
  HostData data{};
  UnwatchedHost host;

  explicit BenchSystem(int user_count) : users(user_count), dir(make_temp_dir()), host(dir + kUserBaseName) {
    std::vector<UserRecord> records(static_cast<std::size_t>(users));
    for (int i = 0; i < users; ++i) {
      set_text_field(records[static_cast<std::size_t>(i)].name, user_name(i));
      char alias[32];
      std::snprintf(alias, sizeof alias, "Handle %05d", i);
      set_text_field(records[static_cast<std::size_t>(i)].alias, alias);
    }
    std::ofstream(dir + kUserBaseName, std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()),
               static_cast<std::streamsize>(records.size() * sizeof(UserRecord)));
    data.user_count = count_user_records((dir + kUserBaseName).c_str());
    data.node_number = 1;
    set_text_field(data.system_path, dir);
    set_text_field(data.config.sysop_name, "Sam Sysop");
  }
  ~BenchSystem() { std::filesystem::remove_all(dir); }

  std::string users_path() const { return dir + kUserBaseName; }

  // nodes occupied nodes: all but the last are the base's last users, so a
  // scan meets them only near its end; the last matches nobody, so a scan
  // reads the whole base.
  std::vector<OnlineRecord> occupy(int nodes) {
    std::vector<OnlineRecord> table(static_cast<std::size_t>(nodes));
    for (int node = 1; node <= nodes; ++node) {
      OnlineRecord& record = table[static_cast<std::size_t>(node - 1)];
      set_text_field(record.name, node == nodes ? std::string("Nobody Known") : user_name(users - nodes + node));
      set_text_field(record.location, "Somewhere");
      record.status = -2;
      std::ofstream(dir + "USERDOES." + std::to_string(node)) << "Reading mail";
    }
    std::ofstream(dir + kOnlineFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()),
               static_cast<std::streamsize>(table.size() * sizeof table[0]));
    data.config.node_count = static_cast<std::int16_t>(nodes);
    bind_host(&data, &host);
    who_online::ansi_mode = true;
    who_online::list_row = 6;
    return table;
  }
};

std::map<int, std::unique_ptr<BenchSystem>> systems;

BenchSystem& system_of(int users) {
  auto& system = systems[users];
  if (!system) system = std::make_unique<BenchSystem>(users);
  return *system;
}

void report(benchmark::State& state, const BenchSystem& system, long long reads_before, long long lookups_before) {
  const auto per_refresh = [&](long long count) {
    return benchmark::Counter(static_cast<double>(count) / static_cast<double>(state.iterations()));
  };
  state.counters["user_reads"] = per_refresh(system.host.user_reads() - reads_before);
  state.counters["lookups"] = per_refresh(system.host.user_lookups() - lookups_before);
}

// A viewer's refresh: the host's mapping and name index already there, as
// they are from the second refresh of a run on.
void refresh(benchmark::State& state, bool use_alias, bool offer_lookup) {
  BenchSystem& system = system_of(static_cast<int>(state.range(1)));
  system.occupy(static_cast<int>(state.range(0)));
  system.host.offer_user_lookup(offer_lookup);
  who_online::list_nodes(use_alias);  // maps the base, builds the index
  const long long reads = system.host.user_reads();
  const long long lookups = system.host.user_lookups();
  for (auto _ : state) who_online::list_nodes(use_alias);
  report(state, system, reads, lookups);
  system.host.offer_user_lookup(true);
}

void BM_RefreshAliasesOn(benchmark::State& state) { refresh(state, true, true); }
void BM_RefreshAliasesOff(benchmark::State& state) { refresh(state, false, true); }
// The same with a host that offers no look-up by name: the viewer's one pass.
void BM_RefreshOnePassScan(benchmark::State& state) { refresh(state, true, false); }

void node_and_user_counts(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"nodes", "users"});
  for (int users : {1000, 8000, 32767}) {
    for (int nodes : {25, 100, 250}) bench->Args({nodes, users});
  }
}
BENCHMARK(BM_RefreshAliasesOn)->Apply(node_and_user_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAliasesOff)->Apply(node_and_user_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOnePassScan)->ArgNames({"nodes", "users"})->Args({250, 32767})->Unit(benchmark::kMillisecond);

// A refresh on an 80x25 screen too short for the list: one page of 18 nodes
// (the last), against the whole list drawn unpaged.
void BM_RefreshOnePage(benchmark::State& state) {
  who_online::page_size = 18;
  who_online::first_node = static_cast<std::int16_t>(state.range(0) - 18 + 1);
  refresh(state, true, true);
  who_online::page_size = 0;
  who_online::first_node = 1;
}
void BM_RefreshWholeList(benchmark::State& state) { refresh(state, true, true); }
BENCHMARK(BM_RefreshOnePage)->ArgNames({"nodes", "users"})->Args({999, 8000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshWholeList)->ArgNames({"nodes", "users"})->Args({999, 8000})->Unit(benchmark::kMillisecond);

// A viewer's first refresh: the base mapped and its index built as well.
void BM_FirstRefreshAliasesOn(benchmark::State& state) {
  BenchSystem& system = system_of(static_cast<int>(state.range(1)));
  system.occupy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    UnwatchedHost fresh(system.users_path());
    bind_host(&system.data, &fresh);
    who_online::list_nodes(true);
  }
  bind_host(&system.data, &system.host);
}
BENCHMARK(BM_FirstRefreshAliasesOn)->ArgNames({"nodes", "users"})->Args({250, 32767})->Unit(benchmark::kMillisecond);

// The floor: map the base, touch every name and alias, unmap.
void BM_MapAndTouch(benchmark::State& state) {
  const BenchSystem& system = system_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    void* at = MAP_FAILED;
    std::size_t bytes = 0;
    {
      const UniqueFd fd(::open(system.users_path().c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      ::fstat(fd.get(), &st);
      bytes = static_cast<std::size_t>(st.st_size);
      at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    }
    if (at == MAP_FAILED) std::abort();
    const auto* records = static_cast<const UserRecord*>(at);
    std::size_t touched = 0;
    for (std::size_t i = 0; i < bytes / sizeof(UserRecord); ++i) {
      touched +=
          ::strnlen(records[i].name, sizeof records[i].name) + ::strnlen(records[i].alias, sizeof records[i].alias);
    }
    benchmark::DoNotOptimize(touched);
    ::munmap(at, bytes);
  }
}
BENCHMARK(BM_MapAndTouch)->ArgName("users")->Arg(1000)->Arg(8000)->Arg(32767)->Unit(benchmark::kMillisecond);

void BM_Memcpy32MiB(benchmark::State& state) {
  constexpr std::size_t kBytes = 32u << 20;
  std::vector<char> from(kBytes, 'x');
  std::vector<char> to(kBytes, 'y');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_Memcpy32MiB)->Unit(benchmark::kMillisecond);

// One plain pass of read_user_record over the whole base.
void BM_ReadWholeUserBase(benchmark::State& state) {
  BenchSystem& system = system_of(32767);
  UserRecord record;
  for (auto _ : state) {
    for (std::int32_t index = 0; index < system.users; ++index) {
      benchmark::DoNotOptimize(system.host.read_user_record(&record, index));
    }
  }
}
BENCHMARK(BM_ReadWholeUserBase)->Unit(benchmark::kMillisecond);

// What one refresh's alias look-ups cost when every node scans on its own.
void BM_PerNodeScan(benchmark::State& state) {
  BenchSystem& system = system_of(32767);
  const std::vector<OnlineRecord> table = system.occupy(static_cast<int>(state.range(0)));
  const long long reads = system.host.user_reads();
  for (auto _ : state) {
    for (const OnlineRecord& record : table) {
      NameArea name;
      std::memcpy(name, record.name, sizeof name);
      who_online::lookup_alias(name);
      benchmark::DoNotOptimize(name);
    }
  }
  report(state, system, reads, system.host.user_lookups());
}
BENCHMARK(BM_PerNodeScan)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bind_host(nullptr, nullptr);
  systems.clear();
  return 0;
}
