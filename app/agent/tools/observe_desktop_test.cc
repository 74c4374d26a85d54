// The observation tools on a real desktop: Xvfb, a private session bus, the
// desktop's accessibility bus launcher and registry, and the GTK3 fixture
// window, read through the executor.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "app/agent/reader/ax_desktop_test_support.h"
#include "app/agent/tools/agent.h"
#include "app/agent/tools/observe.h"
#include "base/rt/rt.h"
#include "testing/atspi_desktop.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// Screens and frames name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWidth = 1280, kHeight = 720;

using quillory_testing::slurp;

struct Box {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};

// The fixture's "<name> x y w h" lines.
std::map<std::string, Box> geometry(const std::filesystem::path& p) {
  std::map<std::string, Box> out;
  std::istringstream in(slurp(p));
  std::string name;
  Box b;
  while (in >> name >> b.x >> b.y >> b.w >> b.h) out[name] = b;
  return out;
}

class ObserveDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
    auto started = account::ax_linux::test::start_switched_on(desktop_, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", dir_.path());
    ASSERT_TRUE(started) << started.error();
    auto fixture = desktop_.open(QUILLORY_TEXT_FIELDS, state_);
    ASSERT_TRUE(fixture) << fixture.error();
    fixture_ = *fixture;
    ASSERT_TRUE(quillory_testing::eventually([&] { return geometry(geometry_path()).size() == 5; }, 20s, 50ms));

    app.allow_agent = [] { return true; };
    app.displays = [] {
      return std::vector<screens::Screen>{
          {.name = "one", .width = static_cast<std::uint32_t>(kWidth), .height = static_cast<std::uint32_t>(kHeight)}};
    };
    // The whole display, as its screenshot at full size would leave it.
    view.frame = input::Frame{.image_width = static_cast<std::uint32_t>(kWidth),
                              .image_height = static_cast<std::uint32_t>(kHeight)};
    view.screenshot_id = "s1";
  }

  std::filesystem::path geometry_path() const { return state_.string() + ".geometry"; }

  Outcome run(const std::string& name, const json::Value& args) {
    return runtime.block_on(agent::run(app, view, name, args));
  }

  // observe_ui, once the window lists its button (the bridge registers the
  // widgets shortly after the window shows).
  json::Value observe_ready() { return observe_showing("Apply", 200ms); }
  // observe_ui, polled every `poll` for up to 20 s until its answer holds `text`.
  json::Value observe_showing(std::string_view text, std::chrono::milliseconds poll) {
    json::Value answer;
    EXPECT_TRUE(quillory_testing::eventually(
        [&] {
          auto out = run("observe_ui", json::Value::object());
          if (!out) return false;
          answer = std::move(*out);
          return answer.dump().find(text) != std::string::npos;
        },
        20s, poll))
        << answer.dump();
    return answer;
  }

  const account::ax::Element* element(std::string_view role, std::string_view text) const {
    for (const auto& e : view.observation->tree.elements)
      if (e.role == role && e.text.find(text) != std::string::npos) return &e;
    return nullptr;
  }

  quillory_testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "fields";
  quillory_testing::AtspiDesktop desktop_;
  pid_t fixture_ = 0;  // the text-fields application
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
};

TEST_F(ObserveDesktop, ObserveUiListsTheWidgetsWhereXShowsThem) {
  const json::Value answer = observe_ready();
  ASSERT_TRUE(view.observation);
  const auto boxes = geometry(geometry_path());
  struct Case {
    std::string role, text, box;
  };
  for (const Case& c : std::vector<Case>{{"Button", "Apply", "apply"},
                                          {"CheckBox", "Remember me", "remember"},
                                          {"Button", "Nested", "nested"}}) {
    const account::ax::Element* e = element(c.role, c.text);
    ASSERT_NE(e, nullptr) << c.text << " in " << answer.dump();
    const Box& b = boxes.at(c.box);
    EXPECT_LE(std::abs(e->x - (b.x + b.w / 2)), 2) << c.text;
    EXPECT_LE(std::abs(e->y - (b.y + b.h / 2)), 2) << c.text;
    EXPECT_LE(std::abs(e->w - b.w), 2) << c.text;
    EXPECT_LE(std::abs(e->h - b.h), 2) << c.text;
  }
  EXPECT_EQ(element("CheckBox", "Remember me")->checked, std::optional<bool>(true));
  std::size_t entries = 0;
  for (const auto& e : view.observation->tree.elements) entries += e.role == "Text";
  EXPECT_GE(entries, 2u) << answer.dump();
  const std::string shown = answer.dump();
  for (const char* part : {"Item 1", "Item 3", "Green"}) EXPECT_NE(shown.find(part), std::string::npos) << part << shown;
  // The password field is read as one, and its text never is.
  std::string read;
  bool password = false;
  for (const auto& e : view.observation->tree.elements) {
    read += e.line() + "\n";
    password = password || e.role == "PasswordText";
  }
  for (const auto& [index, target] : view.observation->tree.targets) read += target.value + "\n";
  EXPECT_TRUE(password) << read;
  EXPECT_EQ(read.find("hunter2"), std::string::npos) << read;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
}

TEST_F(ObserveDesktop, TheScreenChangesOnlyWithAnEdit) {
  const json::Value first = observe_ready();
  auto second = run("observe_ui", json::Value::object());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["screen"], first["screen"]);
  ASSERT_EQ(::kill(fixture_, SIGUSR2), 0);
  ASSERT_TRUE(quillory_testing::eventually([&] { return slurp(state_).find("second edited") != std::string::npos; }, 20s,
                                           20ms));
  json::Value third = observe_showing("edited", 100ms);
  EXPECT_NE(third["screen"], first["screen"]);
}

TEST_F(ObserveDesktop, UiElementsWaitsForALabelThatAppears) {
  observe_ready();
  auto out = run("ui_elements", {{"filter", "Saved"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], false);
  // The label shows 300 ms after the signal; one call waits for it.
  ASSERT_EQ(::kill(fixture_, SIGUSR1), 0);
  out = run("ui_elements", {{"filter", "Saved"}, {"wait_for_ms", 10000}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["found"], true) << (*out)["text"];
  EXPECT_EQ((*out)["screenshot_id"], "s1");
  const std::string text = (*out)["text"];
  EXPECT_NE(text.find("\"Saved\""), std::string::npos) << text;
}

}  // namespace
}  // namespace quillory::agent
