// The description scan on hostile answers of the largest accepted size,
// against counting the '<' of the same bytes with memchr (the anchor, 1.0):
// a linear scan costs a small constant times the anchor, a quadratic one
// thousands of times it. Ends with one "ratio <name> <value>" line per answer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/portmap/internal/hostile_descriptions.h"
#include "core/portmap/upnp.h"
#include "testing/bench/ratio.h"

namespace upnp = quillory_core::portmap::upnp;

namespace {

void count_tags(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
      ++n;
    benchmark::DoNotOptimize(n);
  }
}

void parse(benchmark::State& state, const std::string& text) {
  const upnp::HttpUrl url{boost::asio::ip::make_address_v4("192.168.1.1"), 5000, "/rootDesc.xml"};
  for (auto _ : state) benchmark::DoNotOptimize(upnp::parse_description(text, url));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<quillory_testing::bench::Ratio> ratios;
  for (const auto& d : upnp::hostile::descriptions()) {
    benchmark::RegisterBenchmark(("memchr_" + d.name).c_str(), count_tags, d.text)
        ->Unit(benchmark::kMillisecond)->Repetitions(5);
    benchmark::RegisterBenchmark(("parse_" + d.name).c_str(), parse, d.text)
        ->Unit(benchmark::kMillisecond)->Repetitions(5);
    ratios.push_back({"upnp_description_" + d.name, "memchr_" + d.name, "parse_" + d.name});
  }
  return quillory_testing::bench::run_and_report(argc, argv, ratios);
}
