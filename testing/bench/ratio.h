#pragma once

// The main() of a benchmark program that reports its headline figures as
// ratios against an anchor measured in the same run.
//
//   BENCHMARK(BM_SodiumSealOpen)->Repetitions(9);   // the anchor
//   BENCHMARK(BM_SessionSealOpen)->Repetitions(9);  // the subject
//   int main(int argc, char** argv) {
//     return quillory_testing::bench::run_and_report(
//         argc, argv, {{"seal_open_1200", "BM_SodiumSealOpen", "BM_SessionSealOpen"}});
//   }
//
// Prints the usual table, then one line per ratio: "ratio <name> <value>",
// anchor time divided by subject time (higher is better, 1.0 = the anchor).
// Repetitions of all benchmarks are interleaved so drift in the machine's load
// hits anchor and subject alike, and the best repetition of each counts.

#include <string>
#include <vector>

namespace quillory_testing::bench {

struct Ratio {
  std::string name;
  std::string anchor;   // benchmark name, with "/<args>" when it has arguments
  std::string subject;
};

// Runs the registered benchmarks and prints the ratios whose two sides ran.
int run_and_report(int argc, char** argv, const std::vector<Ratio>& ratios);

// The machine's load averages over 1, 5 and 15 minutes, as printed beside a
// figure measured on a shared machine ("21.52 13.69 12.15"); empty where
// they cannot be read.
std::string load_average();
// The first of them; 0 where it cannot be read.
double load_average_1min();

}  // namespace quillory_testing::bench
