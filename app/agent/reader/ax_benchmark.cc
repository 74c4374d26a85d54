// The accessibility reader's two hot paths against their anchors:
// - walking a window of 2000 widgets of the scripted accessibility service,
//   against the bare GetChildren round trips of the same number of objects
//   on the same bus (what the walk's five reads per object cost on top of
//   one call each);
// - the observe_ui answer of 1000 elements, against writing the same
//   elements as JSON alone (what selection, operations and positions cost).
//
//   quillory_app_agent_reader_ax_benchmark   # "ratio ax_walk_2000 <value>", "ratio ax_answer_1000 <value>"
#include <benchmark/benchmark.h>

#include <gio/gio.h>

#include <map>
#include <string>

#include "app/agent/reader/ax_linux.h"
#include "app/agent/reader/observation.h"
#include "base/rt/clock.h"
#include "testing/atspi_double.h"
#include "testing/bench/ratio.h"

namespace {

using namespace quillory::account;
using quillory_testing::AtspiDouble;

constexpr int kWidgets = 2000;
constexpr std::size_t kElements = 1000;

struct World {
  std::unique_ptr<quillory_testing::AtspiSession> desktop;
  World() {
    auto started = quillory_testing::AtspiSession::start();
    if (!started) std::abort();
    desktop = std::move(*started);
    std::map<std::string, AtspiDouble::Object> objects;
    std::vector<std::string> kids;
    for (int i = 0; i < kWidgets; ++i) {
      const std::string path = "/w/" + std::to_string(i);
      kids.push_back(path);
      objects[path] = AtspiDouble::Object{.role = 43, .name = "Button " + std::to_string(i),
                                          .state = ax_linux::state::kShowing | ax_linux::state::kSensitive,
                                          .x = i % 40 * 20, .y = i / 40 * 12, .w = 18, .h = 10};
    }
    objects["/org/a11y/atspi/accessible/root"] = AtspiDouble::Object{.children = {"/app"}};
    objects["/app"] = AtspiDouble::Object{.name = "Bench", .children = {"/win"}};
    objects["/win"] = AtspiDouble::Object{.name = "Widgets", .state = ax_linux::state::kActive |
                                                                       ax_linux::state::kShowing,
                                          .w = 1000, .h = 1000, .children = kids};
    desktop->a11y().set_objects(std::move(objects));
  }
};

World& world() {
  static World w;
  return w;
}

void BM_GetChildrenRoundTrips(benchmark::State& state) {
  world();
  auto bus = ax_linux::connect();
  if (!bus) return state.SkipWithError(bus.error().c_str());
  const std::string name = world().desktop->a11y().name();
  for (auto _ : state) {
    for (int i = 0; i < kWidgets + 1; ++i) {
      benchmark::DoNotOptimize(bus->children(ax_linux::Node{name, "/w/" + std::to_string(i % kWidgets)}));
    }
  }
}

void BM_Walk2000(benchmark::State& state) {
  world();
  ax::Frame frame;
  frame.image_width = 1000;
  frame.image_height = 1000;
  for (auto _ : state) {
    auto tree = ax_linux::walk({.query = std::nullopt, .limit = 5000, .all_windows = false, .native = false,
                                .surface = {}},
                               frame, std::nullopt, {1000.0, 1000.0},
                               std::chrono::steady_clock::now() + ax_linux::kReadTime);
    if (!tree || tree->elements.size() != kWidgets) return state.SkipWithError("the walk missed widgets");
  }
}

ax::Tree thousand() {
  ax::Tree tree;
  tree.app = "Bench";
  tree.window = "Widgets";
  for (std::size_t i = 0; i < kElements; ++i) {
    tree.targets.emplace_back(i, ui::Target{.node = {":1.1", "/w/" + std::to_string(i)},
                                            .name = "Button " + std::to_string(i), .operations = {"CLICK"}});
    tree.elements.push_back(ax::Element{.role = "Button", .text = "\"Button " + std::to_string(i) + "\"",
                                        .x = static_cast<std::int64_t>(i % 40 * 20),
                                        .y = static_cast<std::int64_t>(i / 40 * 12), .w = 18, .h = 10});
  }
  tree.seen = kElements;
  return tree;
}

void BM_SerialiseElements(benchmark::State& state) {
  const ax::Tree tree = thousand();
  for (auto _ : state) {
    quillory_base::json::Value out = quillory_base::json::Value::array();
    for (const auto& e : tree.elements) {
      out.push_back({{"role", e.role}, {"label", e.text}, {"x", e.x}, {"y", e.y}, {"w", e.w}, {"h", e.h}});
    }
    benchmark::DoNotOptimize(out.dump());
  }
}

void BM_Answer1000(benchmark::State& state) {
  quillory_base::rt::ManualClock clock;
  quillory_core::agent::screens::Screen screen;
  screen.width = 1920;
  screen.height = 1080;
  const auto o = ui::Observation::make(thousand(), screen, *ui::coordinates(screen), 1, clock);
  for (auto _ : state) benchmark::DoNotOptimize(o.answer().dump());
}

BENCHMARK(BM_GetChildrenRoundTrips)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk2000)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseElements)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Answer1000)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"ax_walk_2000", "BM_GetChildrenRoundTrips", "BM_Walk2000"},
       {"ax_answer_1000", "BM_SerialiseElements", "BM_Answer1000"}});
}
