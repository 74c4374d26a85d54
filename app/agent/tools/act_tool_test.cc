// act_on_element through the executor against scripted accessible objects
// on a private session bus, with pointer and keyboard input played into
// recording devices: the argument checks, native actions and their
// verdicts, the pointer route, UI-task answers and the observation kept.

#include "app/agent/tools/act_tool.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <map>
#include <memory>

#include "base/rt/rt.h"
#include "core/input/recording_device.h"
#include "testing/atspi_double.h"
#include "testing/atspi_test.h"
#include "testing/recorded_input.h"
#include "testing/ui_task_loops.h"

// Objects name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::agent {
namespace {

using quillory_testing::AtspiDouble;
using Object = AtspiDouble::Object;
using Call = AtspiDouble::Call;
namespace state = account::ax_linux::state;
namespace uinput = quillory_core::input::uinput;
using Rec = uinput::RecordingDevices;

constexpr std::uint64_t kUsable = state::kShowing | state::kSensitive;

// The application Editor with its active window "Doc" (the whole 1000 ×
// 800 display) holding the button OK, the checked box Bold, the entry
// Title holding "abc" and a list.
class ActOnElement : public quillory_testing::AtspiTest {
 protected:
  void SetUp() override {
    AtspiTest::SetUp();
    if (HasFatalFailure()) return;
    app.allow_agent = [this] { return consent.load(); };
    app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1000, .height = 800}}; };
    app.input = &thread;
    objects_["/org/a11y/atspi/accessible/root"] = Object{.role = 14, .children = {"/app"}};
    objects_["/app"] = Object{.role = 75, .name = "Editor", .children = {"/win"}};
    objects_["/win"] = Object{.role = 23, .name = "Doc", .state = state::kActive | kUsable, .w = 1000, .h = 800,
                              .children = {"/ok", "/bold", "/title", "/list"}};
    objects_["/ok"] = Object{.role = 43, .name = "OK", .state = kUsable, .x = 10, .y = 10, .w = 80, .h = 30,
                             .actions = {"click"}};
    objects_["/bold"] = Object{.role = 7, .name = "Bold", .state = kUsable | state::kChecked, .x = 10, .y = 50,
                               .w = 80, .h = 20, .actions = {"click"}};
    objects_["/title"] = Object{.role = 79, .name = "Title", .state = kUsable | state::kEditable, .x = 10, .y = 80,
                                .w = 200, .h = 24,
                                .interfaces = {"org.a11y.atspi.Accessible", "org.a11y.atspi.EditableText"},
                                .text = "abc"};
    objects_["/list"] = Object{.role = 31, .role_name = "list", .name = "Files", .state = kUsable, .x = 300, .y = 100,
                               .w = 400, .h = 300};
    publish();
  }

  void publish() { a11y_->set_objects(objects_); }

  Outcome run(const std::string& name, json::Value args) { return runtime.block_on(agent::run(app, view, name, args)); }

  // observe_ui, then the element id of the element labelled `label`.
  std::string observe_and_find(std::string_view label) {
    auto out = run("observe_ui", json::Value::object());
    EXPECT_TRUE(out) << out.error();
    if (!out) return "";
    for (const auto& e : (*out)["elements"])
      if (e["label"] == label) return e["id"];
    ADD_FAILURE() << "no element " << label << " in " << out->dump();
    return "";
  }

  Outcome act(std::string_view label, std::string operation, json::Value extra = json::Value::object()) {
    const std::string id = observe_and_find(label);
    json::Value args = {{"observation_id", view.observation ? view.observation->id : ""},
                        {"element_id", id},
                        {"operation", std::move(operation)}};
    args.update(extra);
    return run("act_on_element", args);
  }

  std::size_t count(std::string_view member) const { return a11y_->count(member); }

  std::map<std::string, Object> objects_;
  std::atomic<bool> consent{true};
  Rec devices;
  input::InputThread thread{{.open = quillory_testing::recording_input(devices)}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
};

TEST_F(ActOnElement, WithoutAnObservationNothingIsRead) {
  auto out = run("act_on_element", {{"observation_id", "x"}, {"element_id", "e1"}, {"operation", "CLICK"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), act_tool::kNoObservationText);
  EXPECT_EQ(count("GetChildren"), 0u);
}

TEST_F(ActOnElement, ArgumentsAreCheckedAndTheScreenshotIsForgotten) {
  struct Case {
    std::string_view label;
    std::string op;
    json::Value extra;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"OK", "CLICK", {{"observe", "yes"}}, act_tool::kObserveFlagText},
      {"Title", "TYPE_TEXT", {{"text", std::string(2001, 'a')}}, act_tool::kTypeTextText},
      {"Title", "TYPE_TEXT", {{"text", "a\nb"}}, act_tool::kTypeTextText},
      {"Title", "TYPE_TEXT", {{"text", "a\tb"}}, act_tool::kTypeTextText},
      {"Title", "TYPE_TEXT", json::Value::object(), act_tool::kTypeTextText},
      {"Title", "TYPE_TEXT", {{"text", 5}}, act_tool::kTextTypeText},
  };
  for (const Case& c : cases) {
    view.frame = input::Frame{.image_width = 1000, .image_height = 800};
    view.screenshot_id = "shot";
    auto out = act(c.label, c.op, c.extra);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error(), c.want);
    EXPECT_EQ(count("SetTextContents") + count("DoAction"), 0u);
    if (c.want != act_tool::kObserveFlagText) {
      EXPECT_FALSE(view.frame) << "positions from before the action no longer count";
      EXPECT_TRUE(view.screenshot_id.empty());
    }
  }
  // Pixel positions then need a new screenshot.
  auto click = run("click", {{"x", 5}, {"y", 5}});
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error(), "Take a screenshot first.");
}

TEST_F(ActOnElement, ANativeClickIsVerifiedByWhatItChanged) {
  a11y_->set_script([this](const Call& c) {
    if (c.member == "DoAction") {
      auto changed = objects_;
      changed["/ok"].name = "Done";
      a11y_->set_objects(changed);
    }
    return AtspiDouble::pass();
  });
  auto out = act("OK", "CLICK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], true);
  EXPECT_EQ((*out)["text"], act_tool::kDoneText);
  EXPECT_EQ((*out)["outcome"]["delivery"], "verified");
  EXPECT_EQ(count("DoAction"), 1u);
}

TEST_F(ActOnElement, AClickThatChangesNothingIsUnverifiedAfterASecondLook) {
  auto out = act("OK", "CLICK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], true);
  EXPECT_EQ((*out)["text"], act_tool::kNotShownText);
  EXPECT_EQ((*out)["outcome"], (json::Value{{"delivery", "unverified"}, {"value", ""}}));
}

TEST_F(ActOnElement, CheckingACheckedBoxSendsNothing) {
  auto out = act("Bold", "CHECK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], false);
  EXPECT_EQ((*out)["text"], act_tool::kAlreadyText);
  EXPECT_EQ((*out)["outcome"]["delivery"], "verified");
  EXPECT_EQ(count("DoAction"), 0u);
}

TEST_F(ActOnElement, TheTextIsWrittenNativelyAndAbsorbed) {
  auto out = act("Title", "TYPE_TEXT", {{"text", "xyz"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["outcome"], (json::Value{{"delivery", "verified"}, {"value", "xyz"}}));
  EXPECT_FALSE(out->contains("observation"));
  // The observation stays and shows the new value.
  const auto* t = view.observation->target_of(2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value, "xyz");
}

TEST_F(ActOnElement, ObserveTrueReplacesTheObservation) {
  auto out = act("Title", "TYPE_TEXT", {{"text", "xyz"}, {"observe", true}});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->contains("observation"));
  EXPECT_EQ((*out)["observation"]["observation_id"], view.observation->id);
}

TEST_F(ActOnElement, ARefusedActionIsNotDeliveredOutsideATaskAndFailsInside) {
  a11y_->set_script([](const Call& c) {
    if (c.member == "DoAction") return AtspiDouble::reply(g_variant_new("(b)", FALSE));
    return AtspiDouble::pass();
  });
  auto out = act("OK", "CLICK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (json::Value{{"executed", false},
                               {"outcome", {{"delivery", "not_delivered"}, {"reason", "The application refused the action"}}},
                               {"text", "The action was not delivered: The application refused the action. The "
                                        "observation stays; check the element and try again."}}));
  view.task = quillory_testing::running_task();
  out = act("OK", "CLICK");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The application refused the action");
}

TEST_F(ActOnElement, InAUiTaskTheActionIsNotVerified) {
  view.task = quillory_testing::running_task();
  auto out = act("OK", "CLICK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (json::Value{{"text", act_tool::kTaskResultText}, {"executed", true}}));
  view.task->cancel = true;
  out = act("OK", "CLICK");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kConsentOffText);
}

TEST_F(ActOnElement, ScrollUpPlaysSixWheelStepsUp) {
  auto out = act("Files", "SCROLL_UP");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], true);
  const auto wheel = quillory_testing::recorded_events(devices, EV_REL);
  std::vector<std::int32_t> up;
  for (const auto& e : wheel)
    if (e.code == REL_WHEEL) up.push_back(e.value);
  EXPECT_EQ(up, std::vector<std::int32_t>(6, 1));
  EXPECT_EQ(count("DoAction"), 0u);
}

TEST_F(ActOnElement, ASearchFieldIsTypedAsKeysAndItsSuggestionsClosed) {
  objects_["/search"] = Object{.role = 79, .name = "Search files", .state = kUsable | state::kEditable, .x = 400,
                               .y = 10, .w = 200, .h = 24,
                               .interfaces = {"org.a11y.atspi.Accessible", "org.a11y.atspi.EditableText"},
                               .text = ""};
  // The suggestion list the typing opened.
  objects_["/suggest"] = Object{.role = 11, .name = "Suggestions",
                                .state = kUsable | state::kExpandable | state::kExpanded, .x = 400, .y = 40, .w = 200,
                                .h = 100};
  objects_["/win"].children.push_back("/search");
  objects_["/win"].children.push_back("/suggest");
  publish();
  auto out = act("Search files", "TYPE_TEXT", {{"text", "report"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], true);
  EXPECT_EQ(count("SetTextContents"), 0u) << "typed as keys, not written";
  std::size_t esc = 0, letters = 0;
  for (const auto& e : quillory_testing::recorded_events(devices, EV_KEY)) {
    esc += e.code == KEY_ESC && e.value == 1;
    letters += e.code == KEY_R && e.value == 1;
  }
  EXPECT_EQ(esc, 1u);
  EXPECT_EQ(letters, 2u);

  // Without a list shown nothing more is pressed.
  objects_["/win"].children.pop_back();
  publish();
  out = act("Search files", "TYPE_TEXT", {{"text", "x"}});
  ASSERT_TRUE(out) << out.error();
  esc = 0;
  for (const auto& e : quillory_testing::recorded_events(devices, EV_KEY)) esc += e.code == KEY_ESC && e.value == 1;
  EXPECT_EQ(esc, 1u);
}

}  // namespace
}  // namespace quillory::agent
