// Starting a child from a process the size of the app (half a GiB of memory
// in use, which is what the app, its web view and an encoder hold):
//
//   ratio spawn_from_a_large_process <v>   glibc's posix_spawn / proc::spawn
//
// each starting /bin/true and waiting for it. A start that copies the
// parent's page tables costs time in proportion to the memory in use; the
// library's start shares the memory until the exec and does not.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "base/proc/proc.h"
#include "testing/bench/ratio.h"

extern char** environ;

namespace {

constexpr std::size_t kInUse = 512u << 20;

// Touched once, so every page of it is mapped.
char* memory_in_use() {
  static const std::unique_ptr<char[]> block = [] {
    auto b = std::make_unique<char[]>(kInUse);
    std::memset(b.get(), 1, kInUse);
    return b;
  }();
  return block.get();
}

void BM_PosixSpawn(benchmark::State& state) {
  benchmark::DoNotOptimize(memory_in_use());
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void BM_Spawn(benchmark::State& state) {
  benchmark::DoNotOptimize(memory_in_use());
  for (auto _ : state) {
    auto child = quillory_base::proc::spawn(quillory_base::proc::Command("/bin/true"));
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    child->wait();
  }
}

BENCHMARK(BM_PosixSpawn)->Repetitions(5);
BENCHMARK(BM_Spawn)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"spawn_from_a_large_process", "BM_PosixSpawn", "BM_Spawn"}});
}
