#include "testing/bench/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

namespace quillory_testing::bench {
namespace {

// Keeps the best time per iteration of every benchmark, by name and arguments.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}  // no colours, so the ratio lines start clean

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = times.emplace(key, t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> times;
};

}  // namespace

int run_and_report(int argc, char** argv, const std::vector<Ratio>& ratios) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  for (const Ratio& r : ratios) {
    const auto anchor = rec.times.find(r.anchor);
    const auto subject = rec.times.find(r.subject);
    if (anchor == rec.times.end() || subject == rec.times.end() || subject->second <= 0) continue;
    std::printf("ratio %s %.3f\n", r.name.c_str(), anchor->second / subject->second);
  }
  return 0;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(f >> one >> five >> fifteen)) return {};
  return one + " " + five + " " + fifteen;
}

double load_average_1min() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace quillory_testing::bench
