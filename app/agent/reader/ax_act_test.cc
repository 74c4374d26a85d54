// Native actions against scripted accessible objects on a private bus: the
// checks before an action in their order, the click and the text write
// with its read-back, the sentences for failed calls and the deadline.

#include "app/agent/reader/ax_act.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "testing/atspi_double.h"
#include "testing/atspi_test.h"

// Objects name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::account::ax_linux {
namespace {

using namespace std::chrono_literals;
using quillory_testing::AtspiDouble;
using Object = AtspiDouble::Object;
using Call = AtspiDouble::Call;

constexpr std::uint64_t kUsable = state::kShowing | state::kSensitive;
const std::string kRoot = "/org/a11y/atspi/accessible/root";

// The application "/app" with the active window "/win" (800 × 600) and an
// inactive one "/win2"; in "/win" two nested boxes hold the button "/ok"
// ("OK", at (100, 100), 80 × 30, its label "/ok/label" inside) and the
// field "/field" ("Name", holding "abc", at (100, 200)).
class AxAct : public quillory_testing::AtspiTest {
 protected:
  void SetUp() override {
    AtspiTest::SetUp();
    if (HasFatalFailure()) return;
    objects_[kRoot] = Object{.role = 14, .children = {"/app"}};
    objects_["/app"] = Object{.role = 75, .name = "Editor", .children = {"/win", "/win2"}};
    objects_["/win"] = Object{.role = 23, .name = "Doc", .state = state::kActive | kUsable, .w = 800, .h = 600,
                              .children = {"/box1"}};
    objects_["/win2"] = Object{.role = 23, .name = "Other", .state = kUsable, .w = 800, .h = 600};
    objects_["/box1"] = Object{.role = 39, .state = kUsable, .w = 800, .h = 600, .children = {"/box2"}};
    objects_["/box2"] = Object{.role = 39, .state = kUsable, .w = 800, .h = 600, .children = {"/ok", "/field"}};
    objects_["/ok"] = Object{.role = 43, .name = "OK", .state = kUsable, .x = 100, .y = 100, .w = 80, .h = 30,
                             .children = {"/ok/label"}, .actions = {"click"}};
    objects_["/ok/label"] = Object{.role = 29, .name = "OK", .state = kUsable, .x = 110, .y = 105, .w = 60, .h = 20};
    objects_["/field"] = Object{.role = 79, .name = "Name", .state = kUsable | state::kEditable, .x = 100, .y = 200,
                                .w = 200, .h = 24, .text = "abc"};
  }

  void publish() { a11y_->set_objects(objects_); }
  // `fn` answers the calls it wants to; the objects answer the rest.
  void script(std::function<std::optional<AtspiDouble::Answer>(const Call&)> fn) {
    a11y_->set_script([fn = std::move(fn)](const Call& c) { return fn(c).value_or(AtspiDouble::pass()); });
  }

  Node node(std::string path) const { return Node{a11y_->name(), std::move(path)}; }
  ui::Target ok() const { return ui::Target{.node = node("/ok"), .name = "OK", .operations = {"CLICK"}}; }
  ui::Target field() const {
    return ui::Target{.node = node("/field"), .name = "Name", .value = "abc", .operations = {"TYPE_TEXT"}};
  }

  std::expected<void, std::string> run(const ui::Target& target, std::string_view operation,
                                       std::optional<std::string> text = std::nullopt,
                                       std::chrono::steady_clock::duration within = kActTime) {
    publish();
    return act(target, node("/win"), operation, text, within);
  }

  std::size_t count(std::string_view path, std::string_view member) const { return a11y_->count(member, path); }
  std::vector<std::string> args_of(std::string_view member) const {
    std::vector<std::string> out;
    for (const auto& c : a11y_->calls()) {
      if (c.member == member) out.push_back(c.args);
    }
    return out;
  }

  std::map<std::string, Object> objects_;
};

std::string error_of(const std::expected<void, std::string>& r) { return r ? "success" : r.error(); }

TEST_F(AxAct, AButtonInsideTwoBoxesIsFoundUnderItsCentreAndClicked) {
  EXPECT_EQ(error_of(run(ok(), "CLICK")), "success");
  // The window answers its direct child only; the queries go down to the button.
  EXPECT_EQ(args_of("GetAccessibleAtPoint"), (std::vector<std::string>{"(140, 115, 1)", "(140, 115, 1)",
                                                                        "(140, 115, 1)"}));
  EXPECT_EQ(count("/ok", "DoAction"), 1u);
  EXPECT_EQ(args_of("DoAction"), std::vector<std::string>{"(0,)"});
}

TEST_F(AxAct, PointChecksAndSendsNothing) {
  EXPECT_EQ(error_of(run(ok(), "POINT")), "success");
  EXPECT_EQ(count("/ok", "DoAction"), 0u);
  EXPECT_EQ(count("/ok", "GetActions"), 0u);
}

TEST_F(AxAct, AnotherFrontWindowIsRefusedBeforeTheElementIsAsked) {
  objects_["/win"].state = kUsable;
  objects_["/win2"].state |= state::kActive;
  EXPECT_EQ(error_of(run(ok(), "CLICK")), "STALE_OBSERVATION: focused window changed");
  EXPECT_EQ(count("/ok", "GetState") + count("/ok", "GetExtents") + count("/ok", "DoAction"), 0u);
}

TEST_F(AxAct, TheElementsStateDecidesWhetherItIsThere) {
  struct Case {
    std::string_view name;
    std::function<std::optional<AtspiDouble::Answer>(const Call&)> script;
    std::uint64_t state;
    std::string_view want;
  };
  const auto state_fails = [](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/ok" && c.member == "GetState") return AtspiDouble::fail("org.freedesktop.DBus.Error.Failed");
    return std::nullopt;
  };
  const auto unknown = [](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/ok") return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownObject");
    return std::nullopt;
  };
  const auto none = [](const Call&) -> std::optional<AtspiDouble::Answer> { return std::nullopt; };
  const std::vector<Case> cases = {
      {"state fails, role answers", state_fails, kUsable, kDisappearedText},
      {"unknown object", unknown, kUsable, kGoneText},
      {"empty state set", none, 0, kGoneText},
      {"showing, not sensitive", none, state::kShowing, kUnavailableText},
      {"sensitive, not showing", none, state::kSensitive, kUnavailableText},
      {"defunct", none, kUsable | state::kDefunct, kUnavailableText},
  };
  for (const Case& c : cases) {
    objects_["/ok"].state = c.state;
    script(c.script);
    a11y_->clear_calls();
    EXPECT_EQ(error_of(run(ok(), "CLICK")), c.want) << c.name;
    EXPECT_EQ(count("/ok", "DoAction"), 0u) << c.name;
  }
}

TEST_F(AxAct, ATargetUnderAnotherObjectIsCovered) {
  objects_["/popup"] = Object{.role = 41, .state = kUsable, .x = 0, .y = 0, .w = 800, .h = 600};
  objects_["/win"].children = {"/popup", "/box1"};
  EXPECT_EQ(error_of(run(ok(), "CLICK")), kCoveredText);
  EXPECT_EQ(count("/ok", "DoAction"), 0u);
}

TEST_F(AxAct, TheTargetMayBeElevenLevelsAboveTheHitButNotTwelve) {
  for (const std::size_t levels : {std::size_t{11}, std::size_t{12}}) {
    // "/ok" holds a chain of `levels` nested objects; the window's point
    // query answers the innermost one directly.
    std::string parent = "/ok";
    for (std::size_t i = 1; i <= levels; ++i) {
      const std::string path = "/ok/" + std::to_string(i);
      objects_[parent].children = {path};
      objects_[path] = Object{.role = 39, .state = kUsable};
      parent = path;
    }
    const std::string innermost = parent;
    script([this, innermost](const Call& c) -> std::optional<AtspiDouble::Answer> {
      if (c.path == "/win" && c.member == "GetAccessibleAtPoint") {
        return AtspiDouble::reply(g_variant_new("((so))", a11y_->name().c_str(), innermost.c_str()));
      }
      return std::nullopt;
    });
    EXPECT_EQ(error_of(run(ok(), "POINT")), levels == 11 ? "success" : std::string(kCoveredText)) << levels;
  }
}

TEST_F(AxAct, AHitOnTheTargetsChildLabelPasses) {
  script([this](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/win" && c.member == "GetAccessibleAtPoint") {
      return AtspiDouble::reply(g_variant_new("((so))", a11y_->name().c_str(), "/ok/label"));
    }
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(ok(), "CLICK")), "success");
  EXPECT_EQ(count("/ok", "DoAction"), 1u);
}

TEST_F(AxAct, NoBoundsOrNoHitTestRefuses) {
  script([](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/ok" && c.member == "GetExtents") return AtspiDouble::fail("org.freedesktop.DBus.Error.Failed");
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(ok(), "CLICK")), kNoBoundsText);
  script([](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/win" && c.member == "GetAccessibleAtPoint") {
      return AtspiDouble::reply(g_variant_new("(s)", "not a reference"));
    }
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(ok(), "CLICK")), kNoHitTestText);
}

TEST_F(AxAct, IdentityIsTheNameOrDescriptionAndTheValueByRole) {
  struct Case {
    std::string_view name;
    Object object;
    ui::Target target;
    std::string_view want;
  };
  const Object bar{.role = 42, .state = kUsable, .x = 100, .y = 100, .w = 80, .h = 30, .value = 42.0};
  Object half = bar;
  half.value = 42.5;
  const Object blank{.role = 79, .name = "  ", .description = "Search", .state = kUsable, .x = 100, .y = 100,
                     .w = 80, .h = 30, .text = ""};
  const Object on{.role = 130, .name = "Wi-Fi", .state = kUsable | state::kChecked, .x = 100, .y = 100, .w = 80,
                  .h = 30};
  const Node at = node("/ok");
  const std::vector<Case> cases = {
      {"42.0", bar, {.node = at, .value = "42"}, "success"},
      {"42.5", half, {.node = at, .value = "42.50"}, "success"},
      {"42.5 seen as 42", half, {.node = at, .value = "42"}, kChangedText},
      {"blank name", blank, {.node = at, .name = "Search"}, "success"},
      {"blank name, kept blank", blank, {.node = at, .name = "  "}, kChangedText},
      {"switch on", on, {.node = at, .name = "Wi-Fi", .value = "on"}, "success"},
      {"switch seen off", on, {.node = at, .name = "Wi-Fi", .value = "off"}, kChangedText},
  };
  for (const Case& c : cases) {
    objects_["/ok"] = c.object;
    EXPECT_EQ(error_of(run(c.target, "POINT")), c.want) << c.name;
  }
}

TEST_F(AxAct, APasswordFieldPassesOnlyThePointChecks) {
  objects_["/ok"].role = 40;
  EXPECT_EQ(error_of(run(ok(), "POINT")), "success");
  EXPECT_EQ(error_of(run(ok(), "CLICK")), kNowPasswordText);
  EXPECT_EQ(count("/ok", "GetActions") + count("/ok", "GetText"), 0u);
}

TEST_F(AxAct, TheFirstClickActionIsPressed) {
  struct Case {
    std::vector<std::string> actions;
    std::string want;  // DoAction's arguments, or the refusal
  };
  const std::vector<Case> cases = {
      {{"activate", "click"}, "(0,)"},
      {{"expand", "Press"}, "(1,)"},
      {{"expand", "menu"}, std::string(kNotOfferedText)},
      {{}, std::string(kNotOfferedText)},
  };
  for (const Case& c : cases) {
    objects_["/ok"].actions = c.actions;
    a11y_->clear_calls();
    const auto r = run(ok(), "CLICK");
    const auto sent = args_of("DoAction");
    EXPECT_EQ(r ? (sent.empty() ? "nothing sent" : sent.front()) : r.error(), c.want);
    if (!r) EXPECT_TRUE(sent.empty());
  }
}

TEST_F(AxAct, AFailedClickIsJudgedByItsFault) {
  struct Case {
    std::string_view name;
    std::function<AtspiDouble::Answer()> answer;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"false", [] { return AtspiDouble::reply(g_variant_new("(b)", FALSE)); }, kRefusedActionText},
      {"unknown method, element alive", [] { return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod"); },
       "The element does not offer this operation; use the screen tools."},
      {"not a boolean", [] { return AtspiDouble::reply(g_variant_new("(s)", "yes")); }, "success"},
      {"no reply", [] { return AtspiDouble::held(g_variant_new("(b)", TRUE)); }, "success"},
  };
  for (const Case& c : cases) {
    script([&c](const Call& call) -> std::optional<AtspiDouble::Answer> {
      if (call.member == "DoAction") return c.answer();
      return std::nullopt;
    });
    EXPECT_EQ(error_of(run(ok(), "CLICK")), c.want) << c.name;
    a11y_->release_held();
  }
}

TEST_F(AxAct, ATextIsWrittenAndReadBack) {
  EXPECT_EQ(error_of(run(field(), "TYPE_TEXT", "xyz")), "success");
  EXPECT_EQ(args_of("SetTextContents"), std::vector<std::string>{"('xyz',)"});
  EXPECT_EQ(count("/field", "GetText"), 2u);  // the identity check and one read-back

  a11y_->clear_calls();
  objects_["/field"].text = "xyz";
  EXPECT_EQ(error_of(run(ui::Target{field().node, "Name", "xyz", {"TYPE_TEXT"}}, "TYPE_TEXT", "xyz")), "success");
  EXPECT_EQ(count("/field", "GetText"), 2u) << "writing the text already there reads back once, without a pause";
}

TEST_F(AxAct, AWriteTheApplicationIgnoresOrReformats) {
  struct Case {
    std::string_view name;
    std::vector<std::string> read_backs;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"ignored twice", {"abc", "abc"}, kIgnoredWriteText},
      {"applied late", {"abc", "xyz"}, "success"},
      {"reformatted", {"XYZ"}, "success"},
  };
  for (const Case& c : cases) {
    auto reads = std::make_shared<std::atomic<std::size_t>>(0);
    auto written = std::make_shared<std::atomic<bool>>(false);
    script([&c, reads, written](const Call& call) -> std::optional<AtspiDouble::Answer> {
      if (call.member == "SetTextContents") {
        *written = true;
        return AtspiDouble::reply(g_variant_new("(b)", TRUE));
      }
      if (call.member == "GetText" && *written) {
        const std::size_t n = (*reads)++;
        return AtspiDouble::reply(g_variant_new("(s)", c.read_backs.at(std::min(n, c.read_backs.size() - 1)).c_str()));
      }
      return std::nullopt;
    });
    EXPECT_EQ(error_of(run(field(), "TYPE_TEXT", "xyz")), c.want) << c.name;
    EXPECT_EQ(reads->load(), c.read_backs.size()) << c.name;
  }
}

TEST_F(AxAct, WritesThatCannotBeMade) {
  objects_["/field"].state |= state::kReadOnly;
  EXPECT_EQ(error_of(run(field(), "TYPE_TEXT", "xyz")), kReadOnlyText);
  objects_["/field"].state &= ~state::kReadOnly;
  EXPECT_EQ(error_of(run(field(), "TYPE_TEXT")), kNeedsTextText);
  EXPECT_EQ(count("/field", "SetTextContents"), 0u);
  script([](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.member == "SetTextContents") return AtspiDouble::reply(g_variant_new("(b)", FALSE));
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(field(), "TYPE_TEXT", "xyz")), kRefusedWriteText);
  EXPECT_EQ(error_of(run(field(), "SELECT", "xyz")), kUnsupportedText);
}

TEST_F(AxAct, TheDeadlineBeforeOrAfterSending) {
  script([](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.path == "/ok" && c.member == "GetExtents") return AtspiDouble::held(g_variant_new("((iiii))", 100, 100, 80, 30));
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(ok(), "CLICK", std::nullopt, 1500ms)), kActTimedOutText);
  a11y_->release_held();
  script([](const Call& c) -> std::optional<AtspiDouble::Answer> {
    if (c.member == "DoAction") return AtspiDouble::held(g_variant_new("(b)", TRUE));
    return std::nullopt;
  });
  EXPECT_EQ(error_of(run(ok(), "CLICK", std::nullopt, 1500ms)), "success");
  a11y_->release_held();
}

TEST(WriteVerdict, SentencesByFaultAndLiveness) {
  struct Case {
    Fault fault;
    std::optional<bool> answer;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {Fault::AppGone, std::nullopt, "STALE_OBSERVATION: the application closed; observe_ui again."},
      {Fault::AppGone, true, "STALE_OBSERVATION: the application closed; observe_ui again."},
      {Fault::Suspect, false, "STALE_OBSERVATION: the element is gone; observe_ui again."},
      {Fault::Suspect, true, "The element does not offer this operation; use the screen tools."},
      {Fault::Suspect, std::nullopt,
       "The application refused the operation and the element did not answer after it; observe_ui again."},
      {Fault::Refused, false, "The application refused the operation"},
      {Fault::NotSent, std::nullopt, "The application does not answer; nothing was sent. Observe before retrying."},
      {Fault::NoReply, false, std::nullopt},
      {Fault::Other, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_verdict(c.fault, c.answer), c.want) << fault_name(c.fault);
  }
}

}  // namespace
}  // namespace quillory::account::ax_linux
