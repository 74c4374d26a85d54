#include "app/agent/agent.h"

#include <gtest/gtest.h>

#include "base/rt/rt.h"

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

TEST_F(RunTest, ConsentFirst) {
  agent_on = false;
  EXPECT_EQ(error("screenshot", {{"screenshot_id", ""}}), kConsentOffText);
  EXPECT_EQ(screenshots, 0);
}

TEST_F(RunTest, UnknownNamesAndAgentsOpenUrl) {
  EXPECT_EQ(error("hover", json::Value::object()), "unknown command \"hover\"");
  EXPECT_EQ(error("open_url", {{"url", "https://example.org"}}), "unknown command \"open_url\"");
  EXPECT_EQ(error("activate_app", {{"app", "Files"}}), "unknown command \"activate_app\"");
  // As a step of a UI task it is the window tool, and the screenshot is
  // forgotten first.
  bool had_frame = true;
  app.open_url = [&](View& v, const json::Value&) -> boost::asio::awaitable<Outcome> {
    had_frame = v.frame.has_value();
    co_return std::unexpected(std::string("opened nothing"));
  };
  view.task = std::make_shared<ui_tasks::Task>();
  view.screenshot_id = "s1";
  view.frame = input::Frame{.image_width = 10, .image_height = 10};
  EXPECT_EQ(error("open_url", {{"url", "https://example.org"}}), "opened nothing");
  EXPECT_FALSE(had_frame);
  EXPECT_EQ(view.screenshot_id, "");
  EXPECT_FALSE(view.frame);
}

TEST_F(RunTest, FocusWindowForgetsTheScreenshot) {
  view.screenshot_id = "s1";
  view.frame = input::Frame{.image_width = 10, .image_height = 10};
  app.focus_window = [](View&, const json::Value&) -> boost::asio::awaitable<Outcome> {
    co_return std::unexpected(std::string("No window matches. Call list_windows and use its exact app/title."));
  };
  EXPECT_EQ(error("focus_window", {{"id", 5}}), "No window matches. Call list_windows and use its exact app/title.");
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}, {"screenshot_id", "s1"}}),
            "The screenshot is older than the last one or belongs to another view; take a new screenshot and use its "
            "screenshot_id.");
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}}), "Take a screenshot first.");
}

TEST_F(RunTest, ObserveUiArguments) {
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> calls;
  app.observe = [&](View&, std::uint32_t display, std::string root, std::string surface) -> boost::asio::awaitable<Outcome> {
    calls.emplace_back(display, root, surface);
    co_return json::Value::object();
  };
  for (const json::Value& bad : {json::Value(0), json::Value(-1), json::Value(1.5), json::Value(nullptr), json::Value("1"),
                                 json::Value(4294967296ull)})
    EXPECT_EQ(error("observe_ui", {{"display", bad}}), "Invalid display") << bad;
  EXPECT_EQ(error("observe_ui", {{"root", "e12"}}), "root needs an earlier observation: call observe_ui without root first.");
  EXPECT_EQ(error("observe_ui", {{"root", 12}}), "root must be an element id of the last observe_ui, such as \"e12\"");
  EXPECT_EQ(error("observe_ui", {{"surface", "desk"}}),
            "surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
  EXPECT_EQ(error("observe_ui", {{"surface", 1}}),
            "surface must be \"window\", \"menu_bar\", \"dock\" or \"menu_bar_extras\"");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(error("observe_ui", json::Value::object()), "<ok>");
  EXPECT_EQ(error("observe_ui", {{"display", 4294967295u}, {"surface", "dock"}}), "<ok>");
  view.observation = std::make_shared<Observation>(Observation{.id = "o1", .surface = "window"});
  EXPECT_EQ(error("observe_ui", {{"root", "e12"}, {"surface", "dock"}}),
            "root is an element of your last observation: use the surface of that observation, or leave root out.");
  EXPECT_TRUE(view.observation);  // a refused argument leaves the observation alone
}

TEST_F(RunTest, ObserveUiRootKeepsTheSurfaceOfTheLastObservation) {
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> calls;
  app.observe = [&](View&, std::uint32_t display, std::string root, std::string surface) -> boost::asio::awaitable<Outcome> {
    calls.emplace_back(display, root, surface);
    co_return json::Value::object();
  };
  view.display = 2;
  view.observation = std::make_shared<Observation>(Observation{.id = "o1", .surface = "dock"});
  EXPECT_EQ(error("observe_ui", {{"root", "e3"}}), "<ok>");
  EXPECT_FALSE(view.observation);
  view.observation = std::make_shared<Observation>(Observation{.id = "o2", .surface = "dock"});
  EXPECT_EQ(error("observe_ui", {{"display", 3}}), "<ok>");
  using Call = std::tuple<std::uint32_t, std::string, std::string>;
  EXPECT_EQ(calls, (std::vector<Call>{{2, "e3", "dock"}, {3, "", "window"}}));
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
  EXPECT_EQ(error("click", {{"x", 1}, {"y", 1}, {"expected_app", "Files"}}), kNotYetText);
}

}  // namespace
}  // namespace quillory::agent
