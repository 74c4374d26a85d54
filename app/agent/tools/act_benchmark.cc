// A native click through act_on_element against the bare DoAction call on
// the same element of the scripted accessibility service: what the checks
// before the action, the two tree reads and the pause before the verdict
// cost on top of the one call.
//
//   quillory_app_agent_act_benchmark   # "ratio act_on_element_click <value>"
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <string>

#include "app/agent/tools/act_tool.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/atspi_double.h"
#include "testing/bench/ratio.h"

namespace {

using namespace quillory;
using quillory_testing::AtspiDouble;
namespace state = account::ax_linux::state;
using namespace quillory_base::short_names;

constexpr std::uint64_t kUsable = state::kShowing | state::kSensitive;

// A window of 50 buttons; each press renames the first, so every verdict
// is reached on the first look.
struct World {
  std::unique_ptr<quillory_testing::AtspiSession> desktop;
  std::map<std::string, AtspiDouble::Object> objects;
  std::atomic<int> presses{0};
  World() {
    auto started = quillory_testing::AtspiSession::start();
    if (!started) std::abort();
    desktop = std::move(*started);
    std::vector<std::string> kids;
    for (int i = 0; i < 50; ++i) {
      const std::string path = "/w/" + std::to_string(i);
      kids.push_back(path);
      objects[path] = AtspiDouble::Object{.role = 43, .name = "Button " + std::to_string(i), .state = kUsable,
                                          .x = i % 10 * 90, .y = i / 10 * 40, .w = 80, .h = 30, .actions = {"click"}};
    }
    objects["/org/a11y/atspi/accessible/root"] = AtspiDouble::Object{.role = 14, .children = {"/app"}};
    objects["/app"] = AtspiDouble::Object{.role = 75, .name = "Bench", .children = {"/win"}};
    objects["/win"] = AtspiDouble::Object{.role = 23, .name = "Widgets", .state = state::kActive | kUsable,
                                          .w = 1000, .h = 800, .children = kids};
    desktop->a11y().set_objects(objects);
    desktop->a11y().set_script([this](const AtspiDouble::Call& c) {
      if (c.member == "DoAction") {
        auto renamed = objects;
        renamed["/w/0"].name = "Pressed " + std::to_string(++presses);
        desktop->a11y().set_objects(std::move(renamed));
      }
      return AtspiDouble::pass();
    });
  }
};

World& world() {
  static World w;
  return w;
}

void BM_BareDoAction(benchmark::State& state) {
  world();
  auto bus = account::ax_linux::connect();
  if (!bus) return state.SkipWithError(bus.error().c_str());
  const account::ax_linux::Node button{world().desktop->a11y().name(), "/w/0"};
  for (auto _ : state) {
    auto r = bus->try_call(button, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0),
                           G_VARIANT_TYPE("(b)"));
    if (!r) return state.SkipWithError("DoAction failed");
  }
}

void BM_ActOnElementClick(benchmark::State& state) {
  world();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "bench"}};
  agent::App app;
  app.allow_agent = [] { return true; };
  app.displays = [] { return std::vector<agent::screens::Screen>{{.name = "one", .width = 1000, .height = 800}}; };
  agent::View view;
  for (auto _ : state) {
    state.PauseTiming();
    auto seen = runtime.block_on(agent::run(app, view, "observe_ui", quillory_base::json::Value::object()));
    if (!seen) return state.SkipWithError(seen.error().c_str());
    const quillory_base::json::Value args = {
        {"observation_id", view.observation->id}, {"element_id", "e3"}, {"operation", "CLICK"}};
    state.ResumeTiming();
    auto out = runtime.block_on(agent::run(app, view, "act_on_element", args));
    if (!out || (*out)["outcome"]["delivery"] != "verified") return state.SkipWithError("the click was not verified");
  }
}

BENCHMARK(BM_BareDoAction)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActOnElementClick)->Repetitions(3)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"act_on_element_click", "BM_BareDoAction", "BM_ActOnElementClick"}});
}
