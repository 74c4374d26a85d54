// Checking an observed element against a fresh read, the state operations
// reduced to what is still needed, and the verdict over the reads before
// and after an action.

#include "app/agent/reader/act.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::account::ui {
namespace {

Target target(std::string path, std::string name, std::vector<std::string> ops, std::string value = "") {
  return Target{.node = {":1.5", std::move(path)}, .name = std::move(name), .value = std::move(value),
                .operations = std::move(ops)};
}

ax::Element element(std::string role, std::string text, std::int64_t x = 100, std::int64_t y = 100) {
  return ax::Element{.role = std::move(role), .text = std::move(text), .x = x, .y = y, .w = 40, .h = 20};
}

// A form: a button "OK", a check box "Bold" (checked), a field "Name"
// holding "Ann" and a field without a name holding "x".
ax::Tree form() {
  ax::Tree t;
  t.app = "Editor";
  t.window = "Doc";
  t.window_node = ax_linux::Node{":1.5", "/win"};
  ax::Element bold = element("CheckBox", "\"Bold\"", 100, 140);
  bold.checked = true;
  t.elements = {element("Button", "\"OK\""), bold, element("TextField", "\"Name\" value=\"Ann\"", 100, 180),
                element("TextField", "\"x\"", 100, 220)};
  t.targets = {{0, target("/ok", "OK", {"CLICK"})},
               {1, target("/bold", "Bold", {"CLICK"}, "on")},
               {2, target("/name", "Name", {"TYPE_TEXT"}, "Ann")},
               {3, target("/blank", " ", {"TYPE_TEXT"}, "x")}};
  t.seen = t.elements.size();
  return t;
}

Observation observe(ax::Tree tree) {
  screens::Screen screen;
  screen.name = "X";
  screen.width = 1920;
  screen.height = 1080;
  return Observation::make(std::move(tree), screen, *coordinates(screen), 1, quillory_base::rt::system_clock());
}

Target* target_at(ax::Tree& t, std::string_view path) {
  for (auto& [i, target] : t.targets) {
    if (target.node.path == path) return &target;
  }
  return nullptr;
}

TEST(Validate, RefusesWhatNoLongerMatchesInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(ax::Tree&)> change;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"title", [](ax::Tree& t) { t.window = "Doc *"; },
       "STALE_OBSERVATION: the front application or window changed; observe_ui again."},
      {"app", [](ax::Tree& t) { t.app = "Viewer"; },
       "STALE_OBSERVATION: the front application or window changed; observe_ui again."},
      {"no window node", [](ax::Tree& t) { t.window_node.reset(); },
       "STALE_OBSERVATION: the front application or window changed; observe_ui again."},
      {"other window node", [](ax::Tree& t) { t.window_node->path = "/win2"; },
       "STALE_OBSERVATION: the front application or window changed; observe_ui again."},
      {"gone", [](ax::Tree& t) { t.targets.erase(t.targets.begin()); },
       "STALE_OBSERVATION: the element is gone; observe_ui again."},
      {"twice", [](ax::Tree& t) { t.targets[1].second.node.path = "/ok"; },
       "AMBIGUOUS_TARGET: 2 elements now have the identity of this element; observe_ui again and choose one."},
      {"role", [](ax::Tree& t) { t.elements[0].role = "Link"; },
       "STALE_OBSERVATION: the role of the element changed; observe_ui again."},
      {"disabled", [](ax::Tree& t) { t.elements[0].disabled = true; },
       "STALE_OBSERVATION: the element is disabled; observe_ui again."},
      {"password", [](ax::Tree& t) { t.targets[0].second.password = true; },
       "STALE_OBSERVATION: the element is a password field now; observe_ui again."},
      {"label", [](ax::Tree& t) { t.targets[0].second.name = "OK "; },
       "STALE_OBSERVATION: the label of the element changed; observe_ui again."},
      {"value", [](ax::Tree& t) { t.targets[0].second.value = "1"; },
       "STALE_OBSERVATION: the value of the element changed; observe_ui again."},
      {"actions", [](ax::Tree& t) { t.targets[0].second.operations = {"CLICK", "TYPE_TEXT"}; },
       "STALE_OBSERVATION: the actions of the element changed; observe_ui again."},
      {"typed into another field", [](ax::Tree& t) { target_at(t, "/name")->value = "Anna"; },
       "STALE_OBSERVATION: the form field \"Name\" changed; observe_ui again."},
      {"a field gone", [](ax::Tree& t) { t.targets.erase(t.targets.begin() + 2); },
       "STALE_OBSERVATION: the form field \"Name\" changed; observe_ui again."},
      {"blank field gone", [](ax::Tree& t) { t.targets.pop_back(); },
       "STALE_OBSERVATION: a form field changed; observe_ui again."},
  };
  const Observation o = observe(form());
  for (const Case& c : cases) {
    ax::Tree fresh = form();
    c.change(fresh);
    auto r = validate(o, 0, o.tree.targets[0].second, fresh);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(Validate, AFormFieldNameIsCutAndEscaped) {
  ax::Tree seen = form();
  target_at(seen, "/name")->name = "Say \"hi\"\\" + std::string(100, 'z');
  const Observation o = observe(seen);
  ax::Tree fresh = seen;
  target_at(fresh, "/name")->value = "Bob";
  auto r = validate(o, 0, o.tree.targets[0].second, fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "STALE_OBSERVATION: the form field \"Say \\\"hi\\\"\\\\" + std::string(71, 'z') +
                           "\" changed; observe_ui again.");
}

TEST(Validate, FindsTheElementWhereverItMoved) {
  const Observation o = observe(form());
  ax::Tree fresh = form();
  fresh.elements.insert(fresh.elements.begin(), element("Label", "\"new\""));
  for (auto& [i, t] : fresh.targets) ++i;
  fresh.elements[1].x = 300;  // positions and focus are not compared
  fresh.elements[1].focused = true;
  auto r = validate(o, 0, o.tree.targets[0].second, fresh);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->index, 1u);
  EXPECT_EQ(r->target, &fresh.targets[0].second);
}

TEST(Effective, StateOperationsBecomeTheClickStillNeeded) {
  struct Case {
    std::string_view op;
    std::optional<bool> checked, expanded;
    std::variant<std::string, NothingToDo, std::string_view> want;  // string_view: a refusal
  };
  const std::vector<Case> cases = {
      {"CHECK", false, {}, std::string("CLICK")},
      {"CHECK", true, {}, NothingToDo{}},
      {"UNCHECK", true, {}, std::string("CLICK")},
      {"UNCHECK", false, {}, NothingToDo{}},
      {"EXPAND", {}, false, std::string("CLICK")},
      {"EXPAND", {}, true, NothingToDo{}},
      {"COLLAPSE", {}, true, std::string("CLICK")},
      {"COLLAPSE", {}, false, NothingToDo{}},
      {"EXPAND", true, {}, kNoStateText},
      {"CHECK", {}, true, kNoStateText},
      {"TYPE_TEXT", true, true, std::string("TYPE_TEXT")},
      {"", {}, {}, std::string("")},
      {"check", false, {}, std::string("check")},
  };
  for (const Case& c : cases) {
    ax::Element e = element("CheckBox", "");
    e.checked = c.checked;
    e.expanded = c.expanded;
    auto r = effective(c.op, e);
    if (const auto* refusal = std::get_if<std::string_view>(&c.want)) {
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error(), *refusal);
    } else if (const auto* word = std::get_if<std::string>(&c.want)) {
      ASSERT_TRUE(r) << c.op;
      EXPECT_EQ(*r, Effective{*word}) << c.op;
    } else {
      ASSERT_TRUE(r) << c.op;
      EXPECT_EQ(*r, Effective{NothingToDo{}}) << c.op;
    }
  }
}

TEST(Judge, VerdictsFollowTheOperation) {
  struct Case {
    std::string_view name;
    std::string_view path, op;
    std::optional<std::string> text;
    std::function<void(ax::Tree&)> change;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"click closes the dialog", "/ok", "CLICK", {}, [](ax::Tree& t) { t.targets.erase(t.targets.begin()); }, true},
      {"click moves things only", "/ok", "CLICK", {},
       [](ax::Tree& t) {
         t.elements[0].x += 5;
         t.elements[1].focused = true;
       },
       false},
      {"click renames", "/ok", "CLICK", {}, [](ax::Tree& t) { t.targets[0].second.name = "Cancel"; }, true},
      {"click changes another element", "/ok", "CLICK", {}, [](ax::Tree& t) { t.elements[3].text = "\"y\""; }, true},
      {"click adds an element", "/ok", "CLICK", {}, [](ax::Tree& t) { t.elements.push_back(element("Label", "")); },
       true},
      {"click, identity twice", "/ok", "CLICK", {}, [](ax::Tree& t) { t.targets[1].second.node.path = "/ok"; },
       true},
      {"check set", "/bold", "CHECK", {}, [](ax::Tree&) {}, true},
      {"uncheck still checked", "/bold", "UNCHECK", {}, [](ax::Tree&) {}, false},
      {"uncheck done", "/bold", "UNCHECK", {}, [](ax::Tree& t) { t.elements[1].checked = false; }, true},
      {"uncheck gone", "/bold", "UNCHECK", {}, [](ax::Tree& t) { t.targets.erase(t.targets.begin() + 1); }, false},
      {"expand unknown", "/bold", "EXPAND", {}, [](ax::Tree&) {}, false},
      {"typed with blanks", "/name", "TYPE_TEXT", " hello ",
       [](ax::Tree& t) { t.targets[2].second.value = "hello"; }, true},
      {"typed, other case", "/name", "TYPE_TEXT", " hello ",
       [](ax::Tree& t) { t.targets[2].second.value = "Hello"; }, false},
      {"typed nothing into empty", "/name", "TYPE_TEXT", {}, [](ax::Tree& t) { t.targets[2].second.value = " "; },
       true},
      {"select by value", "/name", "SELECT", "red", [](ax::Tree& t) { t.targets[2].second.value = "Red"; }, true},
      {"select by name", "/name", "SELECT", " RED ", [](ax::Tree& t) { t.targets[2].second.name = "red"; }, true},
      {"select by text", "/name", "SELECT", " red", [](ax::Tree& t) { t.elements[2].text = "\"dark red\""; }, true},
      {"select, text other case", "/name", "SELECT", "red", [](ax::Tree& t) { t.elements[2].text = "\"Red\""; },
       false},
      {"scroll moved", "/ok", "SCROLL", {}, [](ax::Tree& t) { t.elements[3].y -= 60; }, true},
      {"scroll, nothing moved", "/ok", "SCROLL_UP", {}, [](ax::Tree& t) { t.elements[3].focused = true; }, false},
      {"scroll, element gone but moved", "/ok", "SCROLL", {},
       [](ax::Tree& t) {
         t.targets.erase(t.targets.begin());
         t.elements[0].y = 0;
       },
       true},
      {"unknown word", "/ok", "HOVER", {}, [](ax::Tree& t) { t.window = "other"; }, false},
  };
  const ax::Tree before = form();
  for (const Case& c : cases) {
    ax::Tree after = form();
    c.change(after);
    ax::Tree seen = form();
    const Target& t = *target_at(seen, c.path);
    std::size_t index = 0;
    for (const auto& [i, x] : before.targets) {
      if (x.node == t.node) index = i;
    }
    const Judged j = judge(before, index, t, c.op, c.text, after);
    EXPECT_EQ(j.verified, c.verified) << c.name;
    EXPECT_EQ(j.outcome["delivery"], c.verified ? "verified" : "unverified") << c.name;
  }
}

TEST(Judge, OutcomeShowsTheAfterElement) {
  ax::Tree before = form();
  ax::Tree after = form();
  after.elements.insert(after.elements.begin(), element("Label", "\"top\""));
  for (auto& [i, t] : after.targets) ++i;
  after.elements[2].checked = false;
  after.elements[2].expanded = true;
  Judged j = judge(before, 1, before.targets[1].second, "UNCHECK", std::nullopt, after);
  EXPECT_TRUE(j.found);
  EXPECT_EQ(j.index, 2u);
  EXPECT_EQ(j.outcome, (json::Value{{"delivery", "verified"}, {"value", "on"}, {"checked", false}, {"expanded", true}}));

  after.targets[0].second.value = std::string(2100, 'v');
  j = judge(before, 0, before.targets[0].second, "CLICK", std::nullopt, after);
  EXPECT_EQ(j.outcome["value"], std::string(2000, 'v'));
  EXPECT_FALSE(j.outcome.contains("checked"));

  after.targets.erase(after.targets.begin());
  j = judge(before, 0, before.targets[0].second, "CLICK", std::nullopt, after);
  EXPECT_FALSE(j.found);
  EXPECT_EQ(j.outcome, (json::Value{{"delivery", "verified"}}));
}

TEST(Judge, APasswordFieldIsNeverVerifiedNorShown) {
  ax::Tree before = form();
  ax::Tree after = form();
  after.targets[2].second.value = "secret";
  Target seen = before.targets[2].second;
  seen.password = true;
  Judged j = judge(before, 2, seen, "TYPE_TEXT", std::string("secret"), after);
  EXPECT_TRUE(j.found);
  EXPECT_FALSE(j.verified);
  EXPECT_EQ(j.outcome, (json::Value{{"delivery", "unverified"}}));

  after.targets[2].second.password = true;
  j = judge(before, 2, before.targets[2].second, "TYPE_TEXT", std::string("secret"), after);
  EXPECT_FALSE(j.verified);
  EXPECT_FALSE(j.outcome.contains("value"));
}

TEST(Judge, SurfacesThatBecameMoreFrequent) {
  ax::Tree before = form();
  ax::Tree after = form();
  after.elements.push_back(element("PopupMenu", ""));
  after.elements.push_back(element("MenuItem", "\"Cut\""));
  after.elements.push_back(element("Menu", "\"More\""));
  after.elements.push_back(element("Dialog", ""));
  Judged j = judge(before, 0, before.targets[0].second, "CLICK", std::nullopt, after);
  EXPECT_EQ(j.outcome["surfaces"], (json::Value{"PopupMenu", "Menu", "Dialog"}));

  before.elements.push_back(element("MenuItem", "\"Copy\""));
  before.elements.push_back(element("MenuItem", "\"Paste\""));
  before.elements.push_back(element("PopupMenu", ""));
  EXPECT_EQ(surfaces(before, after), std::vector<std::string>{"Dialog"});
  before.elements.push_back(element("Dialog", ""));
  j = judge(before, 0, before.targets[0].second, "CLICK", std::nullopt, after);
  EXPECT_FALSE(j.outcome.contains("surfaces"));
}

TEST(SameContent, ComparesStatesAndWithGeometryPositions) {
  const ax::Tree a = form();
  ax::Tree b = form();
  b.elements[0].focused = true;
  b.elements[0].x += 1;
  EXPECT_TRUE(same_content(a, b, false));
  EXPECT_FALSE(same_content(a, b, true));
  b = form();
  b.elements[1].checked.reset();
  EXPECT_FALSE(same_content(a, b, false));
  b = form();
  b.window_node.reset();
  EXPECT_FALSE(same_content(a, b, false));
  b.window_node = a.window_node;
  b.elements.pop_back();
  EXPECT_FALSE(same_content(a, b, false));
}

}  // namespace
}  // namespace quillory::account::ui
