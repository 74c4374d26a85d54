// The output store of agent commands against the bare pipe: a child writing
// 1 GiB ("yes | head -c 1G") read through shell::capture into a Capture,
// against the same child read in 8 KiB pieces into nothing. Prints
// "ratio agent_shell_capture <value>"; higher is better.

#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/agent/tools/shell.h"
#include "base/proc/owned.h"
#include "base/proc/proc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"

namespace {

using namespace quillory_base::short_names;
namespace shell = quillory::agent::shell;

proc::Command writer() {
  proc::Command cmd("/bin/sh");
  cmd.args({"-c", "yes | head -c 1G"}).stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Pipe);
  return cmd;
}

void BM_PipeIntoNothing(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::OwnedChild::spawn(writer());
    if (!child) return state.SkipWithError(child.error().c_str());
    proc::Fd out = child->get().take_stdout();
    std::vector<char> buf(shell::kReadBytes);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(out.get(), buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    benchmark::DoNotOptimize(total);
  }
}

void BM_PipeThroughCapture(benchmark::State& state) {
  quillory_base::rt::Runtime runtime({.worker_threads = 1});
  for (auto _ : state) {
    auto child = proc::OwnedChild::spawn(writer());
    if (!child) return state.SkipWithError(child.error().c_str());
    auto stream = std::make_shared<shell::Stream>();
    runtime.block_on(shell::capture(child->get().take_stdout(), stream));
    benchmark::DoNotOptimize(stream->capture.received());
  }
}

BENCHMARK(BM_PipeIntoNothing)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeThroughCapture)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"agent_shell_capture", "BM_PipeIntoNothing", "BM_PipeThroughCapture"}});
}
