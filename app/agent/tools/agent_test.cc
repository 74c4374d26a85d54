#include "app/agent/tools/agent.h"

#include <gtest/gtest.h>

#include "base/hash/siphash.h"
#include "base/rt/rt.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quillory::agent {
namespace {

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    app.allow_agent = [this] { return agent_on; };
    app.allow_shell = [this] { return agent_on && shell_on; };
    app.screenshot = [this](View&, const json::Value&) -> boost::asio::awaitable<Outcome> {
      ++screenshots;
      co_return json::Value{{"shot", true}};
    };
    app.input = &thread;
  }
  Outcome run(const std::string& name, json::Value args) {
    return runtime.block_on(agent::run(app, view, name, args));
  }
  std::string error(const std::string& name, json::Value args) {
    auto out = run(name, std::move(args));
    return out ? std::string("<ok>") : out.error();
  }

  bool agent_on = true;
  bool shell_on = true;
  int screenshots = 0;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  input::InputThread thread{{.open = [] { return std::expected<input::client::DesktopInput, std::string>(std::unexpected("no input here")); }}};
  App app;
  View view;
};

TEST_F(RunTest, ScreenshotIdMustBeTheViewsWhenGiven) {
  const std::string stale =
      "The screenshot is older than the last one or belongs to another view; take a new screenshot and use its "
      "screenshot_id.";
  EXPECT_EQ(error("screenshot", {{"screenshot_id", ""}}), stale);  // even with no screenshot in the view
  EXPECT_EQ(error("screenshot", {{"screenshot_id", 3}}), stale);
  EXPECT_EQ(error("screenshot", json::Value::object()), "<ok>");
  view.screenshot_id = "s1";
  EXPECT_EQ(error("screenshot", {{"screenshot_id", "s0"}}), stale);
  EXPECT_EQ(error("screenshot", {{"screenshot_id", "s1"}}), "<ok>");
}

TEST_F(RunTest, WaitForAndIncludeUiNeedAScreenshotOnInputTools) {
  const std::string needs = "wait_for and include_ui require screenshot: true on input tools";
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}, {"wait_for", {{"text", "OK"}}}}), needs);
  EXPECT_EQ(error("click", {{"include_ui", true}}), needs);
  EXPECT_EQ(error("screenshot", {{"wait_for", {{"text", "OK"}}}}), "<ok>");
  // include_ui false needs nothing: the click goes on to ask for a screenshot.
  EXPECT_EQ(error("click", {{"include_ui", false}}), "Take a screenshot first.");
  EXPECT_EQ(screenshots, 1);
}

// observe_ui's argument checks against a canned reading of one button.
class ObserveArgsTest : public RunTest {
 protected:
  ObserveArgsTest() {
    app.displays = [] {
      return std::vector<screens::Screen>{{.name = "one", .width = 1000, .height = 800},
                                          {.name = "two", .width = 640, .height = 480}};
    };
    app.read_tree = [this](const account::ax::Request& request, const account::ax::Frame& frame,
                           const std::optional<account::ax::Placement>&) -> std::expected<account::ax::Tree, std::string> {
      reads.emplace_back(request.surface.name(), frame.image_width);
      account::ax::Tree tree{.app = "Editor", .window = "Doc"};
      tree.surface = request.surface;
      tree.elements.push_back({.role = "Button", .text = "\"OK\"", .x = 100, .y = 100, .w = 80, .h = 30});
      tree.targets.push_back({0, account::ui::Target{.name = "OK", .operations = {"CLICK"}}});
      tree.seen = 1;
      return tree;
    };
  }
  std::vector<std::pair<std::string, std::uint32_t>> reads;  // surface, frame width
};

TEST_F(ObserveArgsTest, ArgumentsAreCheckedBeforeTheRead) {
  for (const json::Value& bad : {json::Value(0), json::Value(-1), json::Value(1.5), json::Value(nullptr), json::Value("1"),
                                 json::Value(4294967296ull)})
    EXPECT_EQ(error("observe_ui", {{"display", bad}}), "Invalid display") << bad;
  EXPECT_EQ(error("observe_ui", {{"root", "e12"}}), "root needs an earlier observation: call observe_ui without root first.");
  EXPECT_EQ(error("observe_ui", {{"root", 12}}), "root must be an element id of the last observe_ui, such as \"e12\"");
  EXPECT_EQ(error("observe_ui", {{"surface", "desk"}}),
            "surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
  EXPECT_EQ(error("observe_ui", {{"surface", "Window"}}),
            "surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
  EXPECT_EQ(error("observe_ui", {{"surface", 1}}),
            "surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
  EXPECT_TRUE(reads.empty());
  EXPECT_NE(error("observe_ui", {{"display", 4294967295u}}), "<ok>");  // no such display: refused by the list
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(error("observe_ui", json::Value::object()), "<ok>");
  EXPECT_EQ(error("observe_ui", {{"display", 2}, {"surface", "dock"}}), "<ok>");
  using Read = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(reads, (std::vector<Read>{{"window", 1000}, {"dock", 640}}));
}

TEST_F(ObserveArgsTest, ARootComesFromTheLastObservationAndKeepsItsSurface) {
  view.display = 2;
  ASSERT_EQ(error("observe_ui", {{"surface", "dock"}}), "<ok>");
  ASSERT_TRUE(view.observation);
  const std::string first = view.observation->id;
  EXPECT_EQ(error("observe_ui", {{"root", "e9"}}), "Invalid root; use an element id of the last observe_ui.");
  EXPECT_TRUE(view.observation);  // a refused argument leaves the observation alone
  EXPECT_EQ(error("observe_ui", {{"root", "e1"}, {"surface", "window"}}),
            "root is an element of your last observation: use the surface of that observation, or leave root out.");
  auto rooted = run("observe_ui", {{"root", "e1"}});
  ASSERT_TRUE(rooted) << rooted.error();
  EXPECT_EQ((*rooted)["root"]["id"], "e1");
  EXPECT_EQ((*rooted)["surface"], "dock");
  ASSERT_TRUE(view.observation);
  EXPECT_NE(view.observation->id, first);
  EXPECT_EQ(view.observation->id, (*rooted)["observation_id"]);
  using Read = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(reads, (std::vector<Read>{{"dock", 640}, {"dock", 640}}));
}

TEST_F(ObserveArgsTest, AFailedReadOrWithdrawnConsentLeavesNoObservation) {
  ASSERT_EQ(error("observe_ui", json::Value::object()), "<ok>");
  auto read = app.read_tree;
  app.read_tree = [](const account::ax::Request&, const account::ax::Frame&,
                     const std::optional<account::ax::Placement>&) -> std::expected<account::ax::Tree, std::string> {
    return std::unexpected(std::string("The accessibility service did not answer in time. Use the screenshot."));
  };
  EXPECT_EQ(error("observe_ui", json::Value::object()),
            "The accessibility service did not answer in time. Use the screenshot.");
  EXPECT_FALSE(view.observation);

  app.read_tree = [&](const account::ax::Request& r, const account::ax::Frame& f,
                      const std::optional<account::ax::Placement>& p) {
    agent_on = false;  // withdrawn while the tree was read
    return read(r, f, p);
  };
  EXPECT_EQ(error("observe_ui", json::Value::object()), "AI agent control is off on this machine.");
  EXPECT_FALSE(view.observation);

  agent_on = true;
  app.read_tree = read;
  app.displays = [] { return std::vector<screens::Screen>{{.name = "unknown size"}}; };
  EXPECT_EQ(error("observe_ui", json::Value::object()),
            "The display size is unavailable; use screenshot and the existing screen tools.");
  app.displays = []() -> std::vector<screens::Screen> { throw std::runtime_error("xrandr failed"); };
  EXPECT_EQ(error("observe_ui", json::Value::object()), "xrandr failed");
}

TEST_F(ObserveArgsTest, TheScreenFingerprintIsSipHashOfTheElements) {
  auto out = run("observe_ui", json::Value::object());
  ASSERT_TRUE(out) << out.error();
  const std::string text = json::write((*out)["elements"]) + "\xff";
  quillory_base::hash::SipHasher h(0, 0);
  h.update(text);
  EXPECT_EQ((*out)["screen"], fmt::format("{:016x}", h.finish()));
  for (const char* key : {"observation_ms", "read_ms", "cover_ms"}) EXPECT_TRUE((*out)[key].is_number_integer()) << key;
  EXPECT_FALSE(out->contains("covered"));
}

TEST_F(RunTest, GetClipboardNeedsCommandsAndCutsAtTenThousand) {
  std::string clip;
  app.read_clipboard = [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return clip; };
  clip = std::string(9999, 'a') + "é";
  EXPECT_EQ(run("get_clipboard", json::Value::object()), (Outcome(json::Value{{"text", clip}, {"truncated", false}})));
  clip += "b";
  EXPECT_EQ(run("get_clipboard", json::Value::object()),
            (Outcome(json::Value{{"text", std::string(9999, 'a') + "é"}, {"truncated", true}})));
  shell_on = false;
  EXPECT_EQ(error("get_clipboard", json::Value::object()),
            "Clipboard reads need \"Allow AI agents to run commands on this computer\".");
  app.read_clipboard = [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("the clipboard holds no text"));
  };
  shell_on = true;
  EXPECT_EQ(error("get_clipboard", json::Value::object()), "the clipboard holds no text");
}

TEST_F(RunTest, InputToolsReachTheInputThread) {
  view.frame = input::Frame{.image_width = 10, .image_height = 10};
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}}), "This computer cannot inject input: no input here");
  EXPECT_EQ(error("press_key", {{"keys", "alt+f4"}}),
            "The shortcut alt+f4 quits or closes the app. Give force: true to send it.");
  // The foreground check comes before the input.
  app.foreground = [] { return std::expected<json::Value, std::string>(json::Value{{"app", "Files Manager"}, {"title", "Home"}}); };
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}, {"expected_app", "Files"}}),
            "This computer cannot inject input: no input here");
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}, {"expected_app", "Editor"}}),
            "Foreground window changed or could not be verified; no input was sent. Take a screenshot.");
}

}  // namespace
}  // namespace quillory::agent
