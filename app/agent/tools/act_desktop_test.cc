// act_on_element on a real desktop: Xvfb, a private session bus, the
// desktop's accessibility bus launcher and registry, and a GTK3 window with
// a nested button, a check box and an entry, acted on natively.

#include <gtest/gtest.h>

#include <chrono>

#include "app/agent/tools/act_tool.h"
#include "app/agent/tools/agent_desktop_test_support.h"
#include "base/rt/rt.h"
#include "testing/atspi_desktop.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
using quillory_testing::slurp;

class ActDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
    auto opened = test::open_for_agent(desktop_, dir_.path(), QUILLORY_ACT_WIDGETS, state_, app, input_);
    ASSERT_TRUE(opened) << opened.error();
  }

  // observe_ui until the element labelled `label` shows, then its id.
  std::string find(std::string_view label) {
    std::string id;
    std::string last;
    const bool shown = quillory_testing::eventually(
        [&] {
          auto out = runtime.block_on(agent::run(app, view, "observe_ui", json::Value::object()));
          if (!out) {
            last = out.error();
            return false;
          }
          last = out->dump();
          for (const auto& e : (*out)["elements"])
            if (e["label"] == label) id = e["id"];
          return !id.empty();
        },
        20s, 200ms);
    EXPECT_TRUE(shown) << label << ": " << last;
    return id;
  }

  Outcome act(std::string_view label, std::string operation, json::Value extra = json::Value::object()) {
    json::Value args = {{"element_id", find(label)}, {"operation", std::move(operation)}};
    args["observation_id"] = view.observation ? view.observation->id : "";
    args.update(extra);
    return runtime.block_on(agent::run(app, view, "act_on_element", args));
  }

  bool state_has(std::string_view line) {
    return quillory_testing::eventually([&] { return slurp(state_).find(line) != std::string::npos; }, 10s, 50ms);
  }

  quillory_testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "widgets";
  quillory_testing::AtspiDesktop desktop_;
  input::InputThread input_;  // the desktop's own input; ends before the desktop
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  App app;
  View view;
};

TEST_F(ActDesktop, ANestedButtonIsPressedNativelyAndVerified) {
  auto out = act("Press me", "CLICK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["outcome"]["delivery"], "verified") << out->dump();
  EXPECT_EQ((*out)["text"], act_tool::kDoneText);
  EXPECT_TRUE(state_has("pressed 1\n"));
}

TEST_F(ActDesktop, CheckAndUncheckAreVerifiedAndARepeatedCheckSendsNothing) {
  auto out = act("Bold", "CHECK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["outcome"]["delivery"], "verified") << out->dump();
  EXPECT_EQ((*out)["outcome"]["checked"], true);
  EXPECT_TRUE(state_has("bold 1\n"));

  out = act("Bold", "CHECK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["executed"], false);
  EXPECT_EQ((*out)["text"], act_tool::kAlreadyText);

  out = act("Bold", "UNCHECK");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["outcome"]["delivery"], "verified") << out->dump();
  EXPECT_TRUE(state_has("bold 0\n"));
}

TEST_F(ActDesktop, TextIsWrittenAndReadBack) {
  auto out = act("Name", "TYPE_TEXT", {{"text", "hello"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["outcome"], (json::Value{{"delivery", "verified"}, {"value", "hello"}})) << out->dump();
  EXPECT_TRUE(state_has("name hello\n"));
}

}  // namespace
}  // namespace quillory::agent
