// The observation tools' rules: the wait_for language and its check, the
// element a click by text means, ui_elements' arguments and waiting, the
// screenshot after an input and the foreground checks, through the
// executor with canned readings and windows.

#include "app/agent/tools/observe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/rt/rt.h"
#include "testing/eventually.h"

// Elements and frames name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
using account::ax::Element;

Element button(std::string text, std::int64_t x = 100, std::int64_t y = 100) {
  return Element{.role = "Button", .text = std::move(text), .x = x, .y = y, .w = 80, .h = 30};
}

TEST(ValidateObservation, RulesInTheirOrder) {
  const std::string wait_for_text(observe::kWaitForText);
  struct Case {
    json::Value args;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {json::Value::object(), ""},
      {{{"expected_app", "  "}, {"expected_title", 3}}, "expected_app must be nonempty text"},
      {{{"expected_title", 3}, {"include_ui", "yes"}}, "expected_title must be nonempty text"},
      {{{"include_ui", "yes"}, {"wait_for", 1}}, "include_ui must be boolean"},
      {{{"include_ui", false}, {"expected_app", "Files"}, {"expected_title", "Home"}}, ""},
      {{{"wait_for", nullptr}}, wait_for_text},
      {{{"wait_for", "Save"}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}}}}, ""},
      {{{"wait_for", {{"text", " "}}}}, wait_for_text},
      {{{"wait_for", {{"text", 5}}}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}, {"role", "button"}, {"enabled", false}, {"timeout_ms", 10000}}}}, ""},
      {{{"wait_for", {{"text", "Save"}, {"role", ""}}}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}, {"enabled", "yes"}}}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}, {"timeout_ms", 10001}}}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}, {"timeout_ms", -1}}}}, wait_for_text},
      {{{"wait_for", {{"text", "Save"}, {"timeout_ms", 1.5}}}}, wait_for_text},
      {{{"wait_for", {{"any_of", {{{"text", "a"}}, {{"text", "b"}, {"role", "Button"}}}}, {"timeout_ms", 0}}}}, ""},
      {{{"wait_for", {{"any_of", {{{"text", "a"}}, {{"role", "Button"}}}}}}}, wait_for_text},
      {{{"wait_for", {{"any_of", json::Value::array()}}}}, wait_for_text},
      {{{"wait_for", {{"any_of", json::Value::array({{{"text", "a"}}, {{"text", "a"}}, {{"text", "a"}}, {{"text", "a"}},
                                                      {{"text", "a"}}, {{"text", "a"}}, {{"text", "a"}}, {{"text", "a"}},
                                                      {{"text", "a"}}})}}}},
       wait_for_text},
      // Both forms at once is refused; a text beside an empty any_of is the text form.
      {{{"wait_for", {{"text", "a"}, {"any_of", {{{"text", "b"}}}}}}}, wait_for_text},
      {{{"wait_for", {{"text", "a"}, {"any_of", json::Value::array()}}}}, ""},
  };
  for (const auto& c : cases) {
    const auto checked = observe::validate_observation(c.args);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.args;
  }
}

TEST(MatchingCondition, ConditionsAndTheElementsBefore) {
  const std::vector<Element> now = {
      Element{.role = "Text", .text = "\"Saved\"", .x = 10, .y = 10, .w = 40, .h = 1},  // one pixel high
      button("\"OK\""),
      Element{.role = "Button", .text = "\"Apply\"", .x = 200, .y = 100, .w = 80, .h = 30, .disabled = true},
  };
  const std::vector<Element> none;
  EXPECT_FALSE(observe::matching_condition(now, {{"text", "saved"}}, none));
  EXPECT_EQ(observe::matching_condition(now, {{"text", "ok"}, {"role", "button"}}, none),
            (json::Value{{"text", "ok"}, {"role", "button"}}));
  EXPECT_FALSE(observe::matching_condition(now, {{"text", "ok"}, {"role", "Text"}}, none));
  EXPECT_FALSE(observe::matching_condition(now, {{"text", "apply"}, {"enabled", true}}, none));
  EXPECT_TRUE(observe::matching_condition(now, {{"text", "apply"}, {"enabled", false}}, none));
  // A condition without a text matches any element of a usable size.
  EXPECT_TRUE(observe::matching_condition(now, {{"role", "Button"}}, none));

  // any_of: the first item that matches wins, and an array replaces text.
  const json::Value any{{"text", "OK"}, {"any_of", {{{"text", "missing"}}, {{"text", "apply"}}, {{"text", "ok"}}}}};
  EXPECT_EQ(observe::matching_condition(now, any, none), (json::Value{{"text", "apply"}}));
  EXPECT_FALSE(observe::matching_condition(now, {{"text", "OK"}, {"any_of", json::Value::array()}}, none));

  // A button already there (box within 3 px) does not count; moved by 4 px it does.
  for (const auto& [dx, counts] : {std::pair{0, false}, {3, false}, {-3, false}, {4, true}, {-4, true}}) {
    const std::vector<Element> before = {button("\"OK\"", 100 + dx)};
    EXPECT_EQ(observe::matching_condition(now, {{"text", "ok"}}, before).has_value(), counts) << dx;
  }
  const std::vector<Element> grown = {Element{.role = "Button", .text = "\"OK\"", .x = 100, .y = 100, .w = 80, .h = 34}};
  EXPECT_TRUE(observe::matching_condition(now, {{"text", "ok"}}, grown));
  const std::vector<Element> other_role = {Element{.role = "Link", .text = "\"OK\"", .x = 100, .y = 100, .w = 80, .h = 30}};
  EXPECT_TRUE(observe::matching_condition(now, {{"text", "ok"}}, other_role));
}

TEST(ElementToClick, PrefersATextThatStartsWithTheAskedOne) {
  const std::vector<Element> elements = {
      Element{.role = "Window", .text = "\"Save dialog\"", .x = 400, .y = 300, .w = 800, .h = 600},
      button("\"Autosave\"", 100),
      button("\"Save as…\"", 200),
      Element{.role = "Button", .text = "\"Save\"", .x = 300, .y = 100, .w = 80, .h = 30, .disabled = true},
  };
  const std::vector<Element> none;
  auto chosen = observe::element_to_click(elements, "save", std::nullopt, none);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text, "\"Save as…\"");
  // Without a starting match the first remaining match; a container only when its role is asked.
  chosen = observe::element_to_click(elements, "auto", std::nullopt, none);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text, "\"Autosave\"");
  chosen = observe::element_to_click(elements, "dialog", std::nullopt, none);
  EXPECT_FALSE(chosen);
  chosen = observe::element_to_click(elements, "dialog", "window", none);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->role, "Window");
  // An element already there before the action is passed over.
  chosen = observe::element_to_click(elements, "save", std::nullopt, {button("\"Save as…\"", 201)});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text, "\"Autosave\"");
}

TEST(ElementsRecord, KeepsWhatTheComparisonsRead) {
  const std::vector<Element> elements = {
      button("\"OK\""), Element{.role = "Text", .text = "", .x = -5, .y = 7, .w = 3, .h = 4, .disabled = true, .focused = true}};
  EXPECT_EQ(observe::elements_of(observe::to_json(elements)), elements);
  EXPECT_TRUE(observe::elements_of(json::Value("no")).empty());
  EXPECT_EQ(observe::elements_of(json::Value::array({1, {{"role", "Button"}}})).size(), 1u);
}

// The executor with a canned reading and foreground window.
class ObserveTools : public ::testing::Test {
 protected:
  ObserveTools() {
    app.allow_agent = [this] { return agent_on.load(); };
    app.clock = &clock;
    app.displays = [] { return std::vector<screens::Screen>{{.name = "one", .width = 1000, .height = 800}}; };
    app.screenshot = [this](View&, const json::Value& args) -> boost::asio::awaitable<Outcome> {
      shots.push_back(args);
      co_return json::Value{{"shot", true}};
    };
    app.read_tree = [this](const account::ax::Request& request, const account::ax::Frame& frame,
                           const std::optional<account::ax::Placement>& placement)
        -> std::expected<account::ax::Tree, std::string> {
      std::lock_guard lock(mu);
      requests.push_back(request);
      frames.push_back(frame);
      placements.push_back(placement);
      account::ax::Tree tree{.app = "Editor", .window = "Doc"};
      if (!request.query || label_shown) tree.elements.push_back(button("\"Saved\""));
      return tree;
    };
    app.foreground = [this] { return foreground; };
    app.activate = [this](std::string_view name) -> std::expected<json::Value, std::string> {
      activated.emplace_back(name);
      if (activation_works) foreground = json::Value{{"app", std::string(name)}, {"title", "Doc"}};
      return json::Value{{"text", "Activated."}};
    };
  }

  Outcome run(const std::string& name, const json::Value& args) {
    return runtime.block_on(agent::run(app, view, name, args));
  }
  std::string error(const std::string& name, const json::Value& args) {
    auto out = run(name, args);
    return out ? std::string("<ok>") : out.error();
  }
  // Runs the tool while the clock moves on to each sleep of it; `tick` sees
  // the time since the start before every move.
  Outcome run_on_clock(const std::string& name, const json::Value& args,
                       const std::function<void(rt::Clock::duration)>& tick = {}) {
    Outcome out;
    quillory_testing::drive_clock_until_done(clock, [&] { out = run(name, args); }, tick);
    return out;
  }

  std::atomic<bool> agent_on{true};
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
  std::mutex mu;
  std::vector<account::ax::Request> requests;
  std::vector<account::ax::Frame> frames;
  std::vector<std::optional<account::ax::Placement>> placements;
  std::atomic<bool> label_shown{true};
  std::vector<json::Value> shots;
  std::expected<json::Value, std::string> foreground = json::Value{{"app", "Firefox Web Browser"}, {"title", "Inbox"}};
  bool activation_works = true;
  std::vector<std::string> activated;
};

TEST_F(ObserveTools, UiElementsNeedsAScreenshotAndReadsInItsFrame) {
  EXPECT_EQ(error("ui_elements", json::Value::object()), observe::kNoFrameText);
  EXPECT_TRUE(requests.empty());
  view.frame = input::Frame{.x = 0.5, .width = 0.5, .image_width = 640, .image_height = 360};
  view.display_rect = input::Display{.left = 0.5, .width = 0.5};
  view.screenshot_id = "s1";
  auto out = run("ui_elements", {{"scope", "app"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], true);
  EXPECT_EQ((*out)["screenshot_id"], "s1");
  EXPECT_EQ((*out)["waited_ms"], 0);
  const std::string text = (*out)["text"];
  EXPECT_NE(text.find("Button \"Saved\" (100,100) 80x30"), std::string::npos) << text;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].all_windows);
  EXPECT_FALSE(requests[0].native);
  EXPECT_FALSE(requests[0].query);
  EXPECT_EQ(requests[0].limit, observe::kDefaultListed);
  EXPECT_EQ(frames[0], *view.frame);
  EXPECT_EQ(placements[0], (account::ax::Placement{.x = 0.5, .width = 0.5}));

  // After a tool that forgets the screenshot, positions have no frame.
  view.forget_screenshot();
  EXPECT_EQ(error("ui_elements", json::Value::object()), observe::kNoFrameText);
}

TEST_F(ObserveTools, UiElementsArguments) {
  view.frame = input::Frame{.image_width = 640, .image_height = 360};
  struct Case {
    json::Value args;
    std::size_t limit;
    std::optional<std::string> query;
    bool whole_app;
  };
  const std::vector<Case> cases = {
      {{{"max_elements", 0}}, 1, std::nullopt, false},
      {{{"max_elements", 5000}}, 1000, std::nullopt, false},
      {{{"max_elements", "50"}}, 300, std::nullopt, false},
      {{{"max_elements", 50}, {"filter", "  save "}}, 50, "save", false},
      {{{"filter", "   "}, {"scope", "window"}}, 300, std::nullopt, false},
      {{{"scope", "App"}, {"wait_for_ms", 0}}, 300, std::nullopt, false},
  };
  for (const auto& c : cases) {
    requests.clear();
    ASSERT_EQ(error("ui_elements", c.args), "<ok>") << c.args;
    ASSERT_EQ(requests.size(), 1u) << c.args;  // 0 ms reads once
    EXPECT_EQ(requests[0].limit, c.limit) << c.args;
    EXPECT_EQ(requests[0].query, c.query) << c.args;
    EXPECT_EQ(requests[0].all_windows, c.whole_app) << c.args;
  }
  requests.clear();
  for (const json::Value& bad : {json::Value(10001), json::Value(-1), json::Value(1.5), json::Value("10"), json::Value(nullptr)})
    EXPECT_EQ(error("ui_elements", {{"filter", "save"}, {"wait_for_ms", bad}}), observe::kWaitMsText) << bad;
  EXPECT_EQ(error("ui_elements", {{"wait_for_ms", 500}}), observe::kWaitNeedsFilterText);
  EXPECT_EQ(error("ui_elements", {{"filter", "  "}, {"wait_for_ms", 500}}), observe::kWaitNeedsFilterText);
  EXPECT_TRUE(requests.empty());
}

TEST_F(ObserveTools, UiElementsWaitsForItsFilter) {
  view.frame = input::Frame{.image_width = 640, .image_height = 360};
  label_shown = false;
  auto out = run_on_clock("ui_elements", {{"filter", "saved"}, {"wait_for_ms", 1000}}, [&](rt::Clock::duration since) {
    if (since >= 300ms) label_shown = true;
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], true);
  EXPECT_EQ((*out)["waited_ms"], 360);  // the round after the label showed
  EXPECT_EQ(requests.size(), 4u);

  // Never found: the last round is at the limit, after a shorter sleep.
  label_shown = false;
  requests.clear();
  out = run_on_clock("ui_elements", {{"filter", "saved"}, {"wait_for_ms", 300}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], false);
  EXPECT_EQ((*out)["waited_ms"], 300);
  EXPECT_EQ(requests.size(), 4u);  // at 0, 120, 240 and 300 ms
  const std::string text = (*out)["text"];
  EXPECT_TRUE(text.ends_with(account::ax::kNoElementText)) << text;

  // Consent is read before every round.
  requests.clear();
  out = run_on_clock("ui_elements", {{"filter", "saved"}, {"wait_for_ms", 1000}}, [&](rt::Clock::duration since) {
    if (since >= 200ms) agent_on = false;
  });
  EXPECT_EQ(out, (Outcome(std::unexpected(std::string(kConsentOffText)))));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ObserveTools, AFailedOrThrowingReadEndsTheTool) {
  view.frame = input::Frame{.image_width = 640, .image_height = 360};
  app.read_tree = [](const account::ax::Request&, const account::ax::Frame&,
                     const std::optional<account::ax::Placement>&) -> std::expected<account::ax::Tree, std::string> {
    return std::unexpected(std::string("The accessibility service did not answer in time. Use the screenshot."));
  };
  EXPECT_EQ(error("ui_elements", json::Value::object()),
            "The accessibility service did not answer in time. Use the screenshot.");
  app.read_tree = [](const account::ax::Request&, const account::ax::Frame&,
                     const std::optional<account::ax::Placement>&) -> std::expected<account::ax::Tree, std::string> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EQ(error("ui_elements", json::Value::object()), "the accessibility walk failed: out of memory");
  EXPECT_EQ(error("observe_ui", json::Value::object()), "the accessibility walk failed: out of memory");
}

TEST_F(ObserveTools, AfterActionAsksForAScreenshotWithAChangeWait) {
  const auto after = [&](json::Value args) { return runtime.block_on(observe::after_action(app, view, args)); };
  EXPECT_EQ(after({{"screenshot", false}}), Outcome(json::Value::object()));
  EXPECT_EQ(after({{"screenshot", "true"}}), Outcome(json::Value::object()));
  EXPECT_TRUE(shots.empty());
  struct Case {
    json::Value given;
    std::int64_t wait;
  };
  const std::vector<Case> cases = {{nullptr, 1000}, {0, 0}, {2500, 2500}, {20000, 10000}, {-5, 1000}, {"300", 1000}};
  for (const auto& c : cases) {
    shots.clear();
    json::Value args{{"screenshot", true}, {"max_width", 800}};
    if (!c.given.is_null()) args["wait_change_ms"] = c.given;
    EXPECT_EQ(after(args), Outcome(json::Value{{"shot", true}}));
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0]["wait_change_ms"], c.wait) << c.given;
    EXPECT_EQ(shots[0]["after_action"], true);
    EXPECT_EQ(shots[0]["max_width"], 800);
  }
}

TEST_F(ObserveTools, TheForegroundCheck) {
  const auto check = [&](json::Value args) {
    auto out = runtime.block_on(observe::check_foreground(app, args));
    return out ? std::string("<ok>") : out.error();
  };
  const std::string changed(observe::kForegroundText);
  EXPECT_EQ(check(json::Value::object()), "<ok>");
  EXPECT_EQ(check({{"expected_app", "firefox"}}), "<ok>");
  EXPECT_EQ(check({{"expected_app", " FIREFOX web "}}), "<ok>");
  EXPECT_EQ(check({{"expected_app", "fire"}}), changed);
  EXPECT_EQ(check({{"expected_app", "Firefox Web Browser Nightly"}}), "<ok>");  // either may be the shorter
  EXPECT_EQ(check({{"expected_app", "Firefox Nightly"}}), changed);
  EXPECT_EQ(check({{"expected_title", "INBOX"}}), "<ok>");
  EXPECT_EQ(check({{"expected_title", "Inbox "}}), changed);
  EXPECT_EQ(check({{"expected_app", "firefox"}, {"expected_title", "Outbox"}}), changed);
  foreground = json::Value{{"app", 3}, {"title", "Inbox"}};
  EXPECT_EQ(check({{"expected_app", "firefox"}}), changed);
  EXPECT_EQ(check({{"expected_title", "inbox"}}), "<ok>");
  foreground = std::unexpected(std::string("No focused window"));
  EXPECT_EQ(check({{"expected_title", "inbox"}}), "No focused window");
  app.foreground = []() -> std::expected<json::Value, std::string> { throw std::runtime_error("X went away"); };
  EXPECT_EQ(check({{"expected_title", "inbox"}}), "X went away");
}

TEST_F(ObserveTools, BringingTheExpectedAppForward) {
  const auto bring = [&](json::Value args) {
    quillory_testing::drive_clock_until_done(clock, [&] { runtime.block_on(observe::bring_expected_app(app, args)); });
  };
  bring({{"expected_title", "Doc"}});
  bring({{"expected_app", 3}});
  bring({{"expected_app", "firefox"}});  // already in front
  EXPECT_TRUE(activated.empty());
  const auto start = clock.now();
  bring({{"expected_app", "Editor"}});
  EXPECT_EQ(activated, std::vector<std::string>{"Editor"});
  EXPECT_EQ(clock.now(), start);  // in front at the first look

  // An activation that never shows: ten looks, 100 ms apart.
  activation_works = false;
  foreground = json::Value{{"app", "Files"}, {"title", "Home"}};
  bring({{"expected_app", "Terminal"}});
  EXPECT_EQ(activated.size(), 2u);
  EXPECT_EQ(clock.now() - start, 1000ms);
  // A failed activation stops at once.
  app.activate = [](std::string_view) -> std::expected<json::Value, std::string> {
    return std::unexpected(std::string("no window of Terminal"));
  };
  bring({{"expected_app", "Terminal"}});
  EXPECT_EQ(clock.now() - start, 1000ms);
}

}  // namespace
}  // namespace quillory::agent
