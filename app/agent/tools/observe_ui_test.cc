// observe_ui through the executor against scripted accessible objects on a
// private session bus: the answer, the kept observation, the screen
// fingerprint before and after a change of the window.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/agent/tools/agent.h"
#include "app/agent/tools/observe.h"
#include "base/rt/rt.h"
#include "testing/atspi_double.h"
#include "testing/atspi_test.h"
#include "testing/eventually.h"

// Objects name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::agent {
namespace {

using quillory_testing::AtspiDouble;
using Object = AtspiDouble::Object;
namespace state = account::ax_linux::state;

constexpr std::uint64_t kShowing = state::kShowing | state::kSensitive;

class ObserveUi : public quillory_testing::AtspiTest {
 protected:
  void SetUp() override {
    // Without an X display the desktop is the display's size.
    AtspiTest::SetUp();
    if (HasFatalFailure()) return;
    app.allow_agent = [] { return true; };
    app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1000, .height = 800}}; };
  }

  // The application Editor with its active window "Doc" at (100, 50)
  // holding the button OK and the entry Title showing `entry_text`.
  void window(std::string entry_text, bool saved_label = false) {
    std::map<std::string, Object> objects;
    objects["/org/a11y/atspi/accessible/root"] = Object{.role = 14, .children = {"/app"}};
    objects["/app"] = Object{.role = 75, .name = "Editor", .children = {"/win"}};
    objects["/win"] = Object{.role = 23, .name = "Doc", .state = state::kActive | kShowing, .x = 100, .y = 50,
                             .w = 800, .h = 600, .children = {"/ok", "/entry"}};
    if (saved_label) {
      objects["/win"].children.push_back("/saved");
      objects["/saved"] = Object{.role = 29, .role_name = "label", .name = "Saved", .state = kShowing, .x = 10, .y = 100, .w = 60, .h = 20};
    }
    objects["/ok"] = Object{.role = 43, .name = "OK", .state = kShowing, .x = 10, .y = 10, .w = 80, .h = 30,
                            .actions = {"click"}};
    objects["/entry"] = Object{.role = 79, .name = "Title", .state = kShowing | state::kEditable, .x = 10, .y = 50,
                               .w = 200, .h = 24,
                               .interfaces = {"org.a11y.atspi.Accessible", "org.a11y.atspi.EditableText"},
                               .text = std::move(entry_text)};
    desktop_->a11y().set_objects(std::move(objects));
  }

  Outcome observe(json::Value args = json::Value::object()) {
    return runtime.block_on(agent::run(app, view, "observe_ui", args));
  }
  Outcome run(const std::string& name, const json::Value& args) {
    return runtime.block_on(agent::run(app, view, name, args));
  }
  // As after a screenshot of the whole 1000 x 800 display at half its size.
  void shot() {
    view.frame = input::Frame{.image_width = 500, .image_height = 400};
    view.screenshot_id = "s1";
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
};

const json::Value* with_role(const json::Value& answer, std::string_view role) {
  for (const auto& e : answer["elements"])
    if (e["role"] == role) return &e;
  return nullptr;
}

bool offers(const json::Value& element, std::string_view operation) {
  for (const auto& op : element["actions"])
    if (op == operation) return true;
  return false;
}

TEST_F(ObserveUi, AnswersFromTheFrontWindowAndKeepsTheObservation) {
  window("hello");
  auto out = observe();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["app"], "Editor");
  EXPECT_EQ((*out)["window"], "Doc");
  EXPECT_EQ((*out)["display"], 1);
  const json::Value* ok = with_role(*out, "Button");
  ASSERT_NE(ok, nullptr) << out->dump();
  EXPECT_EQ((*ok)["label"], "OK");
  EXPECT_TRUE(offers(*ok, "CLICK")) << ok->dump();
  const json::Value* entry = with_role(*out, "TextField");
  ASSERT_NE(entry, nullptr) << out->dump();
  EXPECT_EQ((*entry)["value"], "hello");
  EXPECT_TRUE(offers(*entry, "TYPE_TEXT")) << entry->dump();
  const std::string screen = (*out)["screen"];
  EXPECT_EQ(screen.size(), 16u);
  EXPECT_EQ(screen.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE((*out)["observation_ms"].get<std::int64_t>(), (*out)["read_ms"].get<std::int64_t>());

  // The kept observation is the one answered: act_on_element finds its button.
  ASSERT_TRUE(view.observation);
  EXPECT_EQ(view.observation->id, (*out)["observation_id"]);
  auto chosen = view.observation->target(
      {{"observation_id", view.observation->id}, {"element_id", (*ok)["id"]}, {"operation", "CLICK"}},
      rt::system_clock());
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_NE(chosen->target, nullptr);
  EXPECT_EQ(chosen->target->node.path, "/ok");
}

TEST_F(ObserveUi, TheScreenStaysUntilTheWindowChanges) {
  window("hello");
  auto first = observe();
  ASSERT_TRUE(first) << first.error();
  auto second = observe();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["screen"], (*first)["screen"]);
  EXPECT_NE((*second)["observation_id"], (*first)["observation_id"]);
  window("hello world");
  auto third = observe();
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE((*third)["screen"], (*first)["screen"]);
}

TEST_F(ObserveUi, ASurfaceOtherThanTheWindowIsRefusedAndDropsTheObservation) {
  window("hello");
  ASSERT_TRUE(observe().has_value());
  ASSERT_TRUE(view.observation);
  auto out = observe({{"surface", "dock"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), *account::ax::surface_refusal(account::ax::Surface{account::ax::Surface::dock}));
  EXPECT_FALSE(view.observation);
}

const json::Value* line_of(const json::Value& listed, std::string_view part) {
  const std::string text = listed["text"];
  return text.find(part) != std::string::npos ? &listed : nullptr;
}

TEST_F(ObserveUi, UiElementsListsTheWindowInTheLastScreenshotsPixels) {
  window("hello");
  auto out = run("ui_elements", json::Value::object());
  EXPECT_EQ(out, (Outcome(std::unexpected(std::string(observe::kNoFrameText)))));
  shot();
  out = run("ui_elements", json::Value::object());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], true);
  EXPECT_EQ((*out)["screenshot_id"], "s1");
  // Without a display list the screenshot is taken for the whole desktop.
  EXPECT_TRUE(line_of(*out, "Button \"OK\" (150,75) 80x30")) << (*out)["text"];
  EXPECT_TRUE(line_of(*out, "Elements of the window \"Doc\" of Editor")) << (*out)["text"];

  out = run("ui_elements", {{"filter", "saved"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], false);
  EXPECT_TRUE(line_of(*out, account::ax::kNoElementText)) << (*out)["text"];
}

TEST_F(ObserveUi, UiElementsWaitsForALabelThatAppears) {
  rt::ManualClock clock;
  app.clock = &clock;
  window("hello");
  shot();
  Outcome out;
  quillory_testing::drive_clock_until_done(
      clock, [&] { out = run("ui_elements", {{"filter", "saved"}, {"wait_for_ms", 2000}}); },
      [&](rt::Clock::duration since) {
        if (since >= std::chrono::milliseconds(300)) window("hello", true);
      });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], true);
  EXPECT_EQ((*out)["waited_ms"], 360);
  EXPECT_TRUE(line_of(*out, "\"Saved\"")) << (*out)["text"];
}

TEST_F(ObserveUi, ReadinessCountsOnlyWhatWasNotThereBefore) {
  window("hello");
  shot();
  const std::optional<screens::Placement> whole;
  const auto round = observe::ready_round(app);
  const input::Frame frame = *view.frame;
  const auto before = runtime.block_on(observe::elements_now(app, view));
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->empty());
  const json::Value recorded = observe::to_json(*before);

  const json::Value ok{{"text", "ok"}, {"role", "button"}};
  auto matched = runtime.block_on(round(ok, frame, whole, json::Value::array()));
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(*matched, ok);
  matched = runtime.block_on(round(ok, frame, whole, recorded));  // the same button, unmoved
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_FALSE(*matched);
  const json::Value saved{{"any_of", {{{"text", "ok"}}, {{"text", "saved"}}}}};
  window("hello", true);
  matched = runtime.block_on(round(saved, frame, whole, recorded));
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(*matched, (json::Value{{"text", "saved"}}));

  // No screenshot: nothing is recorded.
  view.forget_screenshot();
  EXPECT_FALSE(runtime.block_on(observe::elements_now(app, view)));
}

}  // namespace
}  // namespace quillory::agent
