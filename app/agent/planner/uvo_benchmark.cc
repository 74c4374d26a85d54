// Building the planner requests of a 1000-element screen (the split into
// parts and every part's request) against serialising that observation
// once: what the planner's view costs over the observation's own JSON.
//
//   quillory_app_agent_planner_uvo_benchmark     # ends with "ratio uvo_request_parts_1000 <value>"
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "app/agent/planner/uvo.h"
#include "testing/bench/ratio.h"
#include "base/short_names.h"

namespace {

namespace uvo = quillory::account::uvo;
using namespace quillory_base::short_names;

// A long form: entries, buttons, list items and text, ids e1 … e1000.
json::Value screen() {
  json::Value list = json::Value::array();
  for (int i = 1; i <= 1000; ++i) {
    const std::string id = "e" + std::to_string(i);
    switch (i % 4) {
      case 0:
        list.push_back({{"id", id},
                        {"role", "Entry"},
                        {"label", "Field " + id},
                        {"value", "value of " + id},
                        {"context", "Section " + std::to_string(i / 50)},
                        {"enabled", true},
                        {"actions", {"CLICK", "TYPE_TEXT"}}});
        break;
      case 1:
        list.push_back({{"id", id},
                        {"role", "Button"},
                        {"label", "Action " + id},
                        {"enabled", true},
                        {"actions", {"CLICK"}}});
        break;
      case 2:
        list.push_back({{"id", id},
                        {"role", "ListItem"},
                        {"label", "Item " + id},
                        {"position", "1 of 9"},
                        {"selected", i % 8 == 2},
                        {"enabled", true},
                        {"actions", {"CLICK"}}});
        break;
      default:
        list.push_back({{"id", id}, {"role", "Text"}, {"label", "A line of text next to " + id}});
        break;
    }
  }
  return {{"app", "Editor"}, {"window", "Form"}, {"elements", std::move(list)}};
}

const json::Value& observation() {
  static const json::Value o = screen();
  return o;
}

void BM_SerialiseObservation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::write(observation()));
}

void BM_RequestParts(benchmark::State& state) {
  const std::vector<std::string> values{"Ann"};
  const uvo::Inputs in{.model = "uvo",
                       .goal = "Set Field e400 to Ann",
                       .finish = "done",
                       .recent_actions = {},
                       .text_values = values,
                       .forbidden_labels = {}};
  const auto& list = observation()["elements"].get_ref<const json::Value::array_t&>();
  const std::span<const json::Value> all(list.data(), list.size());
  const json::Value& app = observation()["app"];
  const json::Value& window = observation()["window"];
  const uvo::Builder build = [&](std::span<const json::Value> slice) {
    return uvo::request(in, app, window, slice);
  };
  for (auto _ : state) {
    auto split = uvo::parts(all, uvo::kDefaultPartBytes, build);
    if (!split) state.SkipWithError("parts");
    for (const auto& p : *split)
      benchmark::DoNotOptimize(json::write(build(all.subspan(p.lo, p.hi - p.lo))->body));
  }
}

BENCHMARK(BM_SerialiseObservation)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RequestParts)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"uvo_request_parts_1000", "BM_SerialiseObservation", "BM_RequestParts"}});
}
