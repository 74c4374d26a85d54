// The batch tool through the executor: preparation errors before anything
// runs, actions run in order until one fails, the answers, consent between
// actions, and click_element waiting for an element to show and settle,
// with input played into recording devices.

#include "app/agent/tools/batch.h"
#include "app/agent/tools/observe.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <mutex>

#include "base/rt/rt.h"
#include "core/input/recording_device.h"
#include "testing/recorded_input.h"

namespace quillory::agent {
namespace {

namespace uinput = quillory_core::input::uinput;
namespace ax = account::ax;
using Rec = uinput::RecordingDevices;

// Left-button presses the recording devices were given.
std::size_t presses(const Rec& devices) {
  std::size_t n = 0;
  for (const input_event& e : quillory_testing::recorded_events(devices, EV_KEY)) n += e.code == BTN_LEFT && e.value == 1;
  return n;
}

ax::Element button(std::string label, std::int64_t x) {
  return ax::Element{.role = "Button", .text = "\"" + label + "\"", .x = x, .y = 100, .w = 80, .h = 30};
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    app.allow_agent = [this] { return consent.load(); };
    app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1000, .height = 800}}; };
    app.input = &thread;
    app.read_tree = [this](const ax::Request&, const ax::Frame&, const std::optional<ax::Placement>&) {
      std::lock_guard lock(mu);
      ++reads;
      ax::Tree tree;
      if (shown) tree.elements = shown(reads);
      return std::expected<ax::Tree, std::string>(std::move(tree));
    };
    view.frame = input::Frame{.image_width = 1000, .image_height = 800};
  }

  Outcome run(json::Value args) { return runtime.block_on(agent::run(app, view, "batch", args)); }

  std::mutex mu;
  std::size_t reads = 0;                                  // guarded by mu
  std::function<std::vector<ax::Element>(std::size_t)> shown;  // by reading number, from 1
  std::atomic<bool> consent{true};
  Rec devices;
  input::InputThread thread{{.open = quillory_testing::recording_input(devices)}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
};

json::Value actions_of(std::size_t n) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back({{"tool", "wait"}, {"ms", 1}});
  return list;
}

TEST_F(Batch, PreparationRefusesBeforeAnythingRuns) {
  struct Case {
    std::string_view name;
    json::Value actions;
    std::string want;
  };
  json::Value hover = actions_of(2);
  hover.push_back({{"tool", "hover"}});
  const std::string tools =
      "a batch takes click, click_element, move_mouse, drag, scroll, type_text, press_key, set_clipboard, open_url "
      "and wait";
  const std::vector<Case> cases = {
      {"not a list", json::Value::object(), std::string(batch::kNotAListText)},
      {"empty", actions_of(0), std::string(batch::kCountText)},
      {"26", actions_of(26), std::string(batch::kCountText)},
      {"no tool", {{{"tool", "click"}, {"x", 1}, {"y", 1}}, {{"x", 1}}}, "action 2 has no `tool`"},
      {"hover third", hover, "action 3 (hover): " + tools},
      {"alt+f4", {{{"tool", "press_key"}, {"keys", "alt+f4"}}},
       "action 1 (press_key): The shortcut alt+f4 quits or closes the app. Give force: true to send it.; no actions ran"},
      {"click outside", {{{"tool", "click"}, {"x", 1000}, {"y", 10}}}, ""},
      {"url", {{{"tool", "open_url"}, {"url", "file:///etc/passwd"}}},
       "action 1 (open_url): url must be an http or https address; no actions ran"},
      {"app", {{{"tool", "open_url"}, {"url", "https://example.org/"}, {"app", " "}}},
       "action 1 (open_url): app must be an application name; no actions ran"},
      {"element text", {{{"tool", "click_element"}, {"text", ""}}},
       "action 1 (click_element): text must be 1 to 500 characters; no actions ran"},
      {"element role", {{{"tool", "click_element"}, {"text", "OK"}, {"role", nullptr}}},
       "action 1 (click_element): role must be nonempty text; no actions ran"},
      {"element wait", {{{"tool", "click_element"}, {"text", "OK"}, {"timeout_ms", 10001}}},
       "action 1 (click_element): timeout_ms must be 0 to 10000; no actions ran"},
      {"element wait negative", {{{"tool", "click_element"}, {"text", "OK"}, {"timeout_ms", -1}}},
       "action 1 (click_element): timeout_ms must be 0 to 10000; no actions ran"},
  };
  for (const Case& c : cases) {
    json::Value list = c.actions;
    if (list.is_array() && !list.empty() && list.size() < batch::kMaxActions) {
      list.push_back({{"tool", "click"}, {"x", 5}, {"y", 5}});  // never runs
    }
    auto out = run({{"actions", list}});
    ASSERT_FALSE(out) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(out.error().starts_with("action 1 (click): ")) << out.error();
      EXPECT_TRUE(out.error().ends_with("; no actions ran")) << out.error();
    } else {
      EXPECT_EQ(out.error(), c.want) << c.name;
    }
  }
  EXPECT_EQ(presses(devices), 0u);
}

TEST_F(Batch, ActionsOfEveryKindArePrepared) {
  auto prepared = batch::prepare_batch(
      view.frame, {{"actions",
                    {{{"tool", "click"}, {"x", 5}, {"y", 5}},
                     {{"tool", "set_clipboard"}, {"text", "hi"}},
                     {{"tool", "open_url"}, {"url", "https://example.org/a"}, {"app", "Firefox"}},
                     {{"tool", "click_element"}, {"text", " Save "}, {"role", "Button"}},
                     {{"tool", "click_element"}, {"text", "OK"}, {"timeout_ms", 0}}}}});
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->size(), 5u);
  EXPECT_TRUE(std::holds_alternative<input::Action::Steps>((*prepared)[0].kind));
  EXPECT_TRUE(std::holds_alternative<input::Action::Clipboard>((*prepared)[1].kind));
  const auto& url = std::get<input::Action::OpenUrl>((*prepared)[2].kind);
  EXPECT_EQ(url.app, "Firefox");
  const auto& save = std::get<input::Action::ClickElement>((*prepared)[3].kind);
  EXPECT_EQ(save.text, " Save ");
  EXPECT_EQ(save.role, "Button");
  EXPECT_EQ(save.timeout_ms, batch::kDefaultClickWait);
  EXPECT_EQ(std::get<input::Action::ClickElement>((*prepared)[4].kind).timeout_ms, 0u);
}

TEST_F(Batch, OneActionIsDone) {
  auto out = run({{"actions", {{{"tool", "click"}, {"x", 5}, {"y", 5}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (json::Value{{"text", "Done: 1 actions."}}));
  EXPECT_EQ(presses(devices), 1u);
}

TEST_F(Batch, AFailingActionStopsTheBatchWithHowFarItGot) {
  app.screenshot = [](View&, const json::Value& args) -> boost::asio::awaitable<Outcome> {
    co_return json::Value{{"shot", args}};
  };
  const json::Value list = {{{"tool", "click"}, {"x", 5}, {"y", 5}},
                            {{"tool", "set_clipboard"}, {"text", "x"}},
                            {{"tool", "click"}, {"x", 9}, {"y", 9}}};
  auto out = run({{"actions", list}});
  ASSERT_TRUE(out) << out.error();
  const std::string error =
      "action 2 failed after 1 of 3 actions completed; later actions did not run: " + std::string(kNotYetText);
  EXPECT_EQ(*out, (json::Value{{"error", error}, {"completed_actions", 1}, {"total_actions", 3}}));
  EXPECT_EQ(presses(devices), 1u) << "the first click stays done, the third never ran";

  out = run({{"actions", list}, {"screenshot", true}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["shot"], (json::Value{{"after_action", true}, {"wait_change_ms", 0}}));
  EXPECT_EQ((*out)["completed_actions"], 1);
}

TEST_F(Batch, ConsentWithdrawnBetweenActionsFailsTheTool) {
  app.write_clipboard = [this](std::string) -> boost::asio::awaitable<input::Result<void>> {
    consent = false;
    co_return input::Result<void>{};
  };
  auto out = run({{"actions", {{{"tool", "set_clipboard"}, {"text", "x"}}, {{"tool", "click"}, {"x", 5}, {"y", 5}}}}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "action 2: AI agent control is off on this machine.");
  EXPECT_EQ(presses(devices), 0u);
}

TEST_F(Batch, AnElementShownLaterIsClickedOnceItStaysInPlace) {
  const auto start = std::chrono::steady_clock::now();
  shown = [start](std::size_t) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) return std::vector<ax::Element>{};
    return std::vector<ax::Element>{button("Cancel", 100), button("Save as", 300), button("Save", 500)};
  };
  auto out = run({{"actions", {{{"tool", "click_element"}, {"text", "save"}, {"timeout_ms", 3000}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["text"], "Done: 1 actions.");
  EXPECT_EQ(presses(devices), 1u);
}

TEST_F(Batch, AnElementThatKeepsMovingIsNotClicked) {
  shown = [](std::size_t n) { return std::vector<ax::Element>{button("Save", 100 + 3 * static_cast<std::int64_t>(n))}; };
  auto out = run({{"actions", {{{"tool", "click_element"}, {"text", "Save"}, {"timeout_ms", 300}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["error"],
            "action 1 failed after 0 of 1 actions completed; later actions did not run: the element with the text "
            "\"Save\" did not stop moving in 300 ms");
  EXPECT_EQ(presses(devices), 0u);
}

TEST_F(Batch, NoWaitMeansOneLookOrOneFailure) {
  auto out = run({{"actions", {{{"tool", "click_element"}, {"text", "Save"}, {"role", "Button"}, {"timeout_ms", 0}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["error"],
            "action 1 failed after 0 of 1 actions completed; later actions did not run: no enabled element with the "
            "text \"Save\" and the role Button showed in 0 ms");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, 2u) << "the front window, then the whole application";
  }
  shown = [](std::size_t) { return std::vector<ax::Element>{button("Save", 100)}; };
  out = run({{"actions", {{{"tool", "click_element"}, {"text", "Save"}, {"timeout_ms", 0}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE((*out)["error"].get<std::string>().ends_with("did not stop moving in 0 ms")) << *out;
}

TEST_F(Batch, AnElementShownBeforeThePreviousActionDoesNotCount) {
  shown = [](std::size_t) { return std::vector<ax::Element>{button("Save", 100)}; };
  auto out = run({{"actions",
                   {{{"tool", "click"}, {"x", 5}, {"y", 5}}, {{"tool", "click_element"}, {"text", "Save"}, {"timeout_ms", 0}}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE((*out)["error"].get<std::string>().ends_with("no enabled element with the text \"Save\" showed in 0 ms"))
      << *out;
  EXPECT_EQ(presses(devices), 1u);
}

TEST(ElementToClick, PrefersATextThatStartsWithTheAskedOne) {
  ax::Element disabled = button("Save", 1);
  disabled.disabled = true;
  const ax::Element group{.role = "Group", .text = "\"Save\"", .w = 200, .h = 100};
  const std::vector<ax::Element> elements = {disabled, group, button("Autosave", 2), button("save all", 3)};
  EXPECT_EQ(observe::element_to_click(elements, "SAVE", std::nullopt, {})->x, 3);
  EXPECT_EQ(observe::element_to_click(elements, "save", std::string("group"), {})->role, "Group");
  EXPECT_EQ(observe::element_to_click(elements, "save", std::nullopt, {elements[3]})->x, 2);
  EXPECT_FALSE(observe::element_to_click(elements, "open", std::nullopt, {}));
}

}  // namespace
}  // namespace quillory::agent
