// The control loop's own work in one iteration of a UI task on a 300-element
// screen (the field memory and success test, change memory, pruning of spent
// operations, the repeat key and the comparison after the action; planner
// and readings excluded) against the least the observe_ui tool itself does
// for that screen, writing its elements and fingerprinting them.
//
//   quillory_app_agent_planner_ui_tasks_benchmark   # ends with "ratio ui_task_controller_iteration <value>"
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/agent/planner/ui_tasks.h"
#include "base/hash/siphash.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"

namespace {

namespace ui_tasks = quillory::account::ui_tasks;
using namespace quillory_base::short_names;

// A form of entries, buttons and text lines, ids e1 … e300.
json::Value screen(const std::string& fingerprint) {
  json::Value list = json::Value::array();
  for (int i = 1; i <= 300; ++i) {
    const std::string id = "e" + std::to_string(i);
    if (i % 3 == 0) {
      list.push_back({{"id", id}, {"role", "Text"}, {"label", "Field " + id}, {"value", "v" + id},
                      {"actions", {"TYPE_TEXT"}}});
    } else if (i % 3 == 1) {
      list.push_back({{"id", id}, {"role", "Button"}, {"label", "Action " + id}, {"actions", {"CLICK", "FOCUS"}}});
    } else {
      list.push_back({{"id", id}, {"role", "StaticText"}, {"label", "A line of text next to " + id}});
    }
  }
  return {{"app", "Editor"}, {"window", "Form"}, {"screen", fingerprint}, {"observation_id", "o1"},
          {"elements", std::move(list)}};
}

void BM_ToolFingerprint(benchmark::State& state) {
  const json::Value obs = screen("s1");
  for (auto _ : state) {
    quillory_base::hash::SipHasher h(0, 0);
    h.update(obs["elements"].dump());
    h.update_byte(0xFF);
    benchmark::DoNotOptimize(h.finish());
  }
}

void BM_ControllerIteration(benchmark::State& state) {
  auto spec = ui_tasks::read_spec({{"goal", "Set Field e30 to Ann and press Action e31"},
                                   {"expected_app", "Editor"},
                                   {"success", {{"role", "StaticText"}, {"label", "Saved"}}}});
  if (!spec) {
    state.SkipWithError("spec");
    return;
  }
  ui_tasks::Task task("t1", "a", *spec, rt::system_clock());
  // Each iteration sees the other screen, as after an action that changed it.
  const json::Value screens[2] = {screen("s1"), screen("s2")};
  json::Value last;
  const std::vector<ui_tasks::Spent> spent{{"Button", "Action e1", "CLICK"}, {"Button", "Action e4", "FOCUS"}};
  std::size_t n = 0;
  for (auto _ : state) {
    const json::Value& obs = screens[n++ % 2];
    const json::Value& after = screens[n % 2];
    task.watch(obs);
    benchmark::DoNotOptimize(task.succeeded(obs));
    if (!ui_tasks::same_screen(obs, last)) last = obs;
    benchmark::DoNotOptimize(ui_tasks::without_spent(obs, spent));
    benchmark::DoNotOptimize(ui_tasks::screen_key(obs));
    benchmark::DoNotOptimize(ui_tasks::same_screen(after, obs));
  }
}

BENCHMARK(BM_ToolFingerprint)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ControllerIteration)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"ui_task_controller_iteration", "BM_ToolFingerprint", "BM_ControllerIteration"}});
}
