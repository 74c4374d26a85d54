// The front-window search and the tree walk against scripted accessible
// objects on a private bus: which window is in front, what becomes an
// element and where, what is pruned, the nesting rule for nameless
// containers, the element limit, native targets and the read's deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "app/agent/reader/ax_linux.h"
#include "base/rt/clock.h"
#include "testing/atspi_double.h"
#include "testing/atspi_test.h"
#include "testing/xvfb.h"

// Objects and requests name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillory::account::ax_linux {
namespace {

using namespace std::chrono_literals;
using quillory_testing::AtspiDouble;
using Object = AtspiDouble::Object;

constexpr std::uint64_t kShowing = state::kShowing | state::kSensitive;
const std::string kRoot = "/org/a11y/atspi/accessible/root";

class AxWalk : public quillory_testing::AtspiTest {
 protected:
  // One application "/app" named Editor with the window "/win" ("Doc" at
  // (100, 50), 800 × 600) holding `children`.
  void desktop(std::map<std::string, Object> objects, std::vector<std::string> children,
               std::uint64_t window_state = state::kActive | kShowing) {
    objects[kRoot] = Object{.role = 14, .children = {"/app"}};
    objects["/app"] = Object{.role = 75, .name = "Editor", .children = {"/win"}};
    objects["/win"] = Object{.role = 23, .name = "Doc", .state = window_state, .x = 100, .y = 50, .w = 800,
                             .h = 600, .children = std::move(children)};
    a11y_->set_objects(std::move(objects));
  }

  std::expected<ax::Tree, std::string> read(ax::Request request = {.limit = 1000, .native = true},
                                            std::chrono::steady_clock::duration within = kReadTime) {
    ax::Frame frame;
    frame.image_width = 1000;
    frame.image_height = 1000;
    return walk(request, frame, std::nullopt, {1000.0, 1000.0}, std::chrono::steady_clock::now() + within);
  }

  std::size_t count(std::string_view path, std::string_view member) const { return a11y_->count(member, path); }
};

Object button(std::string name, std::int32_t x, std::int32_t y) {
  return Object{.role = 43, .name = std::move(name), .state = kShowing, .x = x, .y = y, .w = 80, .h = 30,
                .actions = {"click"}};
}

TEST_F(AxWalk, ElementsPlacementStatesAndNativeTargets) {
  Object focused = button("OK", 10, 10);
  focused.state |= state::kFocused;
  Object entry{.role = 79, .state = kShowing | state::kEditable, .x = 10, .y = 50, .w = 200, .h = 24,
               .interfaces = {"org.a11y.atspi.Accessible", "org.a11y.atspi.EditableText"}, .text = "hello"};
  Object read_only = entry;
  read_only.state |= state::kReadOnly;
  read_only.text = "fixed";
  Object secret{.role = 79, .state = kShowing | state::kEditable, .x = 10, .y = 90, .w = 200, .h = 24,
                .interfaces = {"org.a11y.atspi.EditableText"}, .text = "hunter2",
                .attributes = {{"text-input-type", "password"}}};
  Object check{.role = 7, .name = "Bold", .state = kShowing | state::kChecked, .x = 10, .y = 130, .w = 60, .h = 20,
               .actions = {"Toggle"}};
  Object disabled = button("Later", 300, 10);
  disabled.state = state::kShowing;
  Object progress{.role = 42, .state = kShowing, .x = 10, .y = 170, .w = 200, .h = 10, .value = 42.5};
  desktop({{"/ok", focused},
           {"/entry", entry},
           {"/ro", read_only},
           {"/secret", secret},
           {"/check", check},
           {"/later", disabled},
           {"/progress", progress}},
          {"/ok", "/entry", "/ro", "/secret", "/check", "/later", "/progress"});
  auto tree = read();
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->app, "Editor");
  EXPECT_EQ(tree->window, "Doc");
  EXPECT_EQ(tree->window_node, (Node{a11y_->name(), "/win"}));
  EXPECT_EQ(tree->seen, 8u);
  EXPECT_FALSE(tree->cut);
  ASSERT_EQ(tree->elements.size(), 7u);
  const auto& ok = tree->elements[0];
  EXPECT_EQ(ok.line(), "Button \"OK\" (150,75) 80x30 focused");
  EXPECT_EQ(tree->elements[1].line(), "TextField \"hello\" (210,112) 200x24");
  EXPECT_EQ(tree->elements[3].role, "PasswordText");
  EXPECT_EQ(tree->elements[3].text, "");
  EXPECT_EQ(tree->elements[4].text, "\"Bold\" value=\"on\"");
  EXPECT_EQ(tree->elements[4].checked, true);
  EXPECT_EQ(ok.checked, std::nullopt);
  EXPECT_TRUE(tree->elements[5].disabled);
  EXPECT_EQ(tree->elements[6].text, "\"42.50\"");

  ASSERT_EQ(tree->targets.size(), 7u);
  using Ops = std::vector<std::string>;
  EXPECT_EQ(tree->targets[0].second.operations, (Ops{"CLICK"}));
  EXPECT_EQ(tree->targets[0].second.node, (Node{a11y_->name(), "/ok"}));
  EXPECT_EQ(tree->targets[1].second.operations, (Ops{"TYPE_TEXT"}));
  EXPECT_EQ(tree->targets[1].second.value, "hello");
  EXPECT_EQ(tree->targets[2].second.operations, Ops{});
  EXPECT_TRUE(tree->targets[3].second.password);
  EXPECT_EQ(tree->targets[3].second.operations, Ops{});
  EXPECT_EQ(tree->targets[4].second.operations, Ops{});  // "Toggle" is not a click
  // A password field's text is never asked for.
  EXPECT_EQ(count("/secret", "GetText"), 0u);
  EXPECT_EQ(count("/secret", "GetInterfaces"), 0u);
  EXPECT_EQ(count("/secret", "GetActions"), 0u);
}

TEST_F(AxWalk, DefunctAndHiddenMenusArePrunedWithTheirChildren) {
  Object menu{.role = 33, .name = "File", .state = state::kSensitive, .x = 0, .y = 0, .w = 50, .h = 20,
              .children = {"/menu/item"}};
  Object panel{.role = 39, .name = "Side", .state = state::kSensitive, .x = 0, .y = 0, .w = 50, .h = 20,
               .children = {"/panel/item"}};
  Object defunct = button("Gone", 0, 0);
  defunct.state |= state::kDefunct;
  defunct.children = {"/defunct/item"};
  desktop({{"/menu", menu},
           {"/menu/item", button("Open", 0, 0)},
           {"/panel", panel},
           {"/panel/item", button("Shown", 0, 0)},
           {"/defunct", defunct},
           {"/defunct/item", button("Never", 0, 0)}},
          {"/menu", "/panel", "/defunct"});
  auto tree = read();
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->elements.size(), 1u);
  EXPECT_EQ(tree->elements[0].text, "\"Shown\"");
  EXPECT_EQ(count("/menu/item", "GetRole"), 0u);
  EXPECT_EQ(count("/defunct/item", "GetRole"), 0u);
}

TEST_F(AxWalk, NamelessFillersDoNotCountTowardsTheNestingLimit) {
  for (bool named : {false, true}) {
    std::map<std::string, Object> objects;
    std::string parent_path = "/f0";
    for (int i = 0; i < 49; ++i) {
      const std::string path = "/f" + std::to_string(i);
      const std::string child = i == 48 ? "/leaf" : "/f" + std::to_string(i + 1);
      objects[path] = Object{.role = 20, .name = named ? "Box" : "", .state = kShowing, .x = 1, .y = 1, .w = 10,
                             .h = 10, .children = {child}};
    }
    objects["/leaf"] = button("Deep", 5, 5);
    desktop(std::move(objects), {"/f0"});
    auto tree = read();
    ASSERT_TRUE(tree) << tree.error();
    if (named) {
      // Named fillers count: the 48th is read, its child is not.
      EXPECT_EQ(tree->elements.size(), 48u);
      EXPECT_NE(tree->elements.back().text, "\"Deep\"");
    } else {
      ASSERT_EQ(tree->elements.size(), 1u);
      EXPECT_EQ(tree->elements[0].text, "\"Deep\"");
    }
  }
}

TEST_F(AxWalk, ElementLimitAndQuery) {
  desktop({{"/a", button("Save", 0, 0)}, {"/b", button("Save as", 0, 40)}, {"/c", button("Close", 0, 80)}},
          {"/a", "/b", "/c"});
  for (std::size_t limit : {2u, 3u}) {
    auto tree = read({.limit = limit});
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->elements.size(), limit);
    EXPECT_EQ(tree->cut, limit == 2u);
    EXPECT_TRUE(tree->targets.empty());
    EXPECT_FALSE(tree->window_node);
  }
  auto saved = read({.query = "SAVE", .limit = 10});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->elements.size(), 2u);
  EXPECT_FALSE(saved->cut);
}

TEST_F(AxWalk, FrontWindowChoice) {
  // No active window: the first showing one; native mode refuses it.
  a11y_->set_objects({{kRoot, Object{.children = {"/hidden", "/app"}}},
                      {"/hidden", Object{.name = "Hidden", .children = {"/hw"}}},
                      {"/hw", Object{.state = 0}},
                      {"/app", Object{.name = "Shown", .children = {"/w1", "/w2"}}},
                      {"/w1", Object{.name = "One", .state = state::kSensitive}},
                      {"/w2", Object{.name = "Two", .state = kShowing}}});
  auto tree = read({.limit = 10});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->app, "Shown");
  EXPECT_EQ(tree->window, "Two");
  EXPECT_EQ(read().error(), kNotActiveText);

  a11y_->set_objects({{kRoot, Object{.children = {"/app"}}},
                      {"/app", Object{.name = "A", .children = {"/w"}}},
                      {"/w", Object{.state = state::kSensitive}}});
  EXPECT_EQ(read({.limit = 10}).error(), kNoFocusText);
}

TEST_F(AxWalk, AnObjectThatNeverAnswersStopsTheWalkAfterTwoDeadlines) {
  desktop({{"/slow", button("Slow", 0, 0)}, {"/next", button("Next", 0, 40)}}, {"/slow", "/next"});
  a11y_->set_script([](const AtspiDouble::Call& c) {
    if (c.path == "/slow") return AtspiDouble::held(nullptr);
    return AtspiDouble::pass();
  });
  auto tree = read({.limit = 10});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_TRUE(tree->cut);
  EXPECT_TRUE(tree->elements.empty());
  EXPECT_EQ(tree->seen, 2u);
  EXPECT_EQ(count("/next", "GetRole"), 0u);
}

TEST_F(AxWalk, NodeAndTimeLimitsCutTheTree) {
  std::map<std::string, Object> objects;
  std::vector<std::string> kids;
  for (int i = 0; i < 6000; ++i) {
    kids.push_back("/n/" + std::to_string(i));
    objects[kids.back()] = Object{.role = 26, .state = kShowing};  // icons without a size: no elements
  }
  desktop(std::move(objects), kids);
  quillory_base::rt::ManualClock clock;
  ax::Frame frame;
  frame.image_width = 1000;
  frame.image_height = 1000;
  const auto walk_with = [&] {
    return walk({.limit = 10}, frame, std::nullopt, {1000.0, 1000.0}, std::chrono::steady_clock::now() + 60s, clock);
  };
  auto full = walk_with();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->seen, kMaxSeen);
  EXPECT_TRUE(full->cut);

  // Time passes while the tenth object is read: the walk stops before the next.
  a11y_->set_script([&clock](const AtspiDouble::Call& c) {
    if (c.path == "/n/8" && c.member == "GetRole") clock.advance(kWalkTime + 1ms);
    return AtspiDouble::pass();
  });
  auto timed = walk_with();
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->seen, 10u);
  EXPECT_TRUE(timed->cut);
}

TEST_F(AxWalk, EmptyRegistryIsAskedAgainOnce) {
  a11y_->set_objects({{kRoot, Object{}}});
  EXPECT_EQ(read().error(), kNoApplicationText);
  EXPECT_EQ(count(kRoot, "GetChildren"), 2u);
}

TEST_F(AxWalk, AServiceThatNeverAnswersEndsTheReadAtItsDeadline) {
  a11y_->set_script([](const AtspiDouble::Call& c) {
    if (c.member == "GetAddress") return AtspiDouble::held(g_variant_new("(s)", "unix:path=/nonexistent"));
    return AtspiDouble::pass();
  });
  EXPECT_EQ(read({.limit = 10}, 300ms).error(), kTooSlowText);

  // A registry that hangs: the read gives up at its deadline, not at the
  // calls' own.
  desktop({}, {});
  a11y_->set_script([](const AtspiDouble::Call& c) {
    if (c.member == "GetChildren") return AtspiDouble::held(nullptr);
    return AtspiDouble::pass();
  });
  EXPECT_EQ(read({.limit = 10}, 300ms).error(), kTooSlowText);
}

TEST_F(AxWalk, OtherSurfacesAreRefusedBeforeAnythingIsRead) {
  ax::Frame frame;
  frame.image_width = 10;
  frame.image_height = 10;
  a11y_->clear_calls();
  auto tree = ax::tree({.limit = 10, .surface = ax::Surface{ax::Surface::dock}}, frame, std::nullopt);
  EXPECT_EQ(tree.error(), "The surface \"dock\" is only on macOS. Use surface \"window\" or the screenshot.");
  EXPECT_TRUE(a11y_->calls().empty());
  EXPECT_EQ(walk({.limit = 1}, frame, std::nullopt, {0.0, 10.0}, std::chrono::steady_clock::now() + 1s).error(),
            kNoSizeText);
}

}  // namespace
}  // namespace quillory::account::ax_linux
