// Observations: the operations offered per element, the act_on_element
// checks and their texts, context labels, roots, absorb, and the
// observe_ui answer with its selection limits.

#include "app/agent/reader/observation.h"

#include <gtest/gtest.h>

#include "base/rt/clock.h"

namespace quillory::account::ui {
namespace {

using namespace std::chrono_literals;

struct Spec {
  ax::Element element;
  std::optional<Target> target;
};

Target target(std::string name, std::vector<std::string> ops, std::string path = "") {
  static int counter = 0;
  if (path.empty()) path = "/obj/" + std::to_string(++counter);
  return Target{.node = {":1.5", path}, .name = std::move(name), .operations = std::move(ops)};
}

ax::Element element(std::string role, std::string text, std::int64_t x, std::int64_t y, std::int64_t w = 40,
                    std::int64_t h = 20) {
  return ax::Element{.role = std::move(role), .text = std::move(text), .x = x, .y = y, .w = w, .h = h};
}

ax::Tree tree_of(const std::vector<Spec>& specs) {
  ax::Tree tree;
  tree.app = "Editor";
  tree.window = "Doc";
  for (const Spec& s : specs) {
    if (s.target) tree.targets.emplace_back(tree.elements.size(), *s.target);
    tree.elements.push_back(s.element);
  }
  tree.seen = tree.elements.size();
  return tree;
}

screens::Screen screen_of(std::uint32_t w, std::uint32_t h) {
  screens::Screen s;
  s.name = "X";
  s.width = w;
  s.height = h;
  return s;
}

Observation observe(ax::Tree tree, const rt::Clock& clock, std::uint32_t display = 1) {
  const auto screen = screen_of(1920, 1080);
  return Observation::make(std::move(tree), screen, *coordinates(screen), display, clock);
}

json::Value act(const Observation& o, std::string element, std::string op) {
  return {{"observation_id", o.id}, {"element_id", std::move(element)}, {"operation", std::move(op)}};
}

TEST(UiCoordinates, NeedsBothSides) {
  EXPECT_EQ(coordinates(screen_of(1920, 0)).error(), kNoDisplaySizeText);
  EXPECT_EQ(coordinates(screen_of(0, 1080)).error(), kNoDisplaySizeText);
  auto c = coordinates(screen_of(1920, 1080));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 1920u);
  EXPECT_EQ(c->height, 1080u);
  EXPECT_EQ(c->frame, (ax::Frame{.image_width = 1920, .image_height = 1080}));
}

TEST(UiIconNames, LigatureWordsAreDropped) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"arrow_back Back", "Back"},        {"arrow_back  more_vert", ""},   {"Save_file", "Save_file"},
      {"file_2.txt", "file_2.txt"},       {"  a  b\n", "a b"},             {"x_1 keep", "keep"},
      {"_under lead", "_under lead"},     {"plain", "plain"},              {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_icon_names(c.in), c.want) << c.in;
}

TEST(UiObservation, IdIsFreshHex) {
  rt::ManualClock clock;
  auto a = observe(tree_of({}), clock);
  auto b = observe(tree_of({}), clock);
  EXPECT_EQ(a.id.size(), 32u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);
}

TEST(UiOffered, OperationVocabulary) {
  rt::ManualClock clock;
  auto check = element("CheckBox", "\"Bold\"", 10, 10);
  check.checked = false;
  auto combo = element("ComboBox", "\"Size\"", 10, 40);
  combo.expanded = false;
  auto button = element("Button", "\"More\"", 10, 70);
  button.expanded = false;
  auto disabled_item = element("ListItem", "\"Off\"", 10, 100);
  disabled_item.disabled = true;
  auto big_list = element("List", "", 300, 300, 200, 200);
  auto disabled_list = big_list;
  disabled_list.disabled = true;
  auto small_list = element("List", "", 300, 300, 119, 200);
  auto expanded_button = element("Button", "\"Open\"", 10, 130);
  expanded_button.expanded = true;
  Target password = target("Secret", {"TYPE_TEXT"});
  password.password = true;
  Target long_name = target(std::string(501, 'n'), {"CLICK"});
  const std::vector<Spec> specs = {
      {check, target("Bold", {"CLICK"})},
      {combo, target("Size", {"CLICK"})},
      {button, target("More", {"CLICK"})},
      {disabled_item, target("Off", {"CLICK"})},
      {element("ListItem", "\"Row\"", 10, 160), target("Row", {})},
      {element("ListItem", "\"Row\"", 10, 190), target("Row", {"CLICK"})},
      {big_list, target("", {})},
      {disabled_list, target("", {})},
      {small_list, target("", {})},
      {element("PasswordText", "", 10, 220), password},
      {element("Button", "\"Long\"", 10, 250), long_name},
      {element("Button", "", 10, 280), target("arrow_back", {"CLICK"})},
      {expanded_button, target("Open", {"CLICK"})},
      {element("Text", "\"Plain\"", 10, 310), std::nullopt},
      {element("ListItem", "\"Row\"", 10, 340), target("Row", {"TYPE_TEXT"})},
  };
  auto o = observe(tree_of(specs), clock);
  using L = std::vector<std::string>;
  const L want[] = {
      {"CLICK", "CHECK", "UNCHECK"},
      {"CLICK", "EXPAND", "COLLAPSE"},
      {"CLICK"},
      {},
      {"CLICK"},
      {"CLICK"},
      {"SCROLL", "SCROLL_UP"},
      {},
      {},
      {},
      {},
      {},  // only icon words and no context: no name
      {"CLICK", "EXPAND", "COLLAPSE"},
      {},
      {"TYPE_TEXT", "CLICK"},
  };
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(o.offered(i), want[i]) << "e" << i + 1;
  EXPECT_TRUE(o.pointer_click(4));
  EXPECT_FALSE(o.pointer_click(5));
  EXPECT_FALSE(o.pointer_click(3));
}

TEST(UiTarget, ChecksInOrder) {
  rt::ManualClock clock;
  std::vector<Spec> specs;
  for (int i = 0; i < 3; ++i) specs.push_back({element("Button", "\"B\"", 10, 10 + 30 * i), target("B", {"CLICK"})});
  specs.push_back({element("Text", "\"label\"", 10, 200), std::nullopt});
  auto o = observe(tree_of(specs), clock);
  struct Case {
    json::Value args;
    std::string_view error;  // empty: accepted
    std::size_t index = 0;
  };
  const Case cases[] = {
      {act(o, "e1", "CLICK"), "", 0},
      {act(o, "e+3", "CLICK"), "", 2},
      {act(o, "e03", "CLICK"), "", 2},
      {{{"observation_id", "other"}, {"element_id", "e1"}, {"operation", "CLICK"}}, kNotLastText},
      {{{"element_id", "e1"}, {"operation", "CLICK"}}, kNotLastText},
      {{{"observation_id", 5}, {"element_id", "e1"}, {"operation", "CLICK"}}, kNotLastText},
      {json::Value::array(), kNotLastText},
      {act(o, "e0", "CLICK"), kBadElementText},
      {act(o, "e", "CLICK"), kBadElementText},
      {act(o, "e-1", "CLICK"), kBadElementText},
      {act(o, "E1", "CLICK"), kBadElementText},
      {act(o, "e+", "CLICK"), kBadElementText},
      {act(o, "e++1", "CLICK"), kBadElementText},
      {act(o, "e5", "CLICK"), kBadElementText},
      {act(o, "e1 ", "CLICK"), kBadElementText},
      {act(o, "e99999999999999999999999", "CLICK"), kBadElementText},
      {{{"observation_id", o.id}, {"element_id", 1}, {"operation", "CLICK"}}, kBadElementText},
      {act(o, "e4", "CLICK"), kNoNativeText},
      {{{"observation_id", o.id}, {"element_id", "e1"}}, kNoOperationText},
      {{{"observation_id", o.id}, {"element_id", "e1"}, {"operation", 1}}, kNoOperationText},
      {act(o, "e1", "click"), kNotOfferedText},
      {act(o, "e1", "TYPE_TEXT"), kNotOfferedText},
  };
  for (const auto& c : cases) {
    auto got = o.target(c.args, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(got->index, c.index);
      EXPECT_EQ(got->target, o.target_of(c.index));
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error(), c.error) << c.args.dump();
    }
  }
}

TEST(UiTarget, TenMinutesExactlyIsStillValid) {
  rt::ManualClock clock;
  auto o = observe(tree_of({{element("Button", "\"B\"", 10, 10), target("B", {"CLICK"})}}), clock);
  clock.advance(600s);
  EXPECT_TRUE(o.target(act(o, "e1", "CLICK"), clock));
  clock.advance(1ns);
  EXPECT_EQ(o.target(act(o, "e1", "CLICK"), clock).error(), kTooOldText);
  // The id is checked before the age.
  EXPECT_EQ(o.target(json::Value{{"observation_id", "x"}}, clock).error(), kNotLastText);
}

TEST(UiContexts, RowsNearbyLabelsAndBestLabels) {
  // Frames are (x - w/2, y - h/2) to that plus (w, h).
  auto option = element("Option", "\"Large\" value=\"3\"", 500, 500);
  const std::vector<Spec> specs = {
      /*0*/ {element("ListItem", "\"Invoice 7\"", 200, 100, 400, 40), std::nullopt},
      /*1*/ {element("Button", "", 350, 100, 30, 20), target("", {"CLICK"})},
      /*2*/ {element("Text", "\"Name:\"", 60, 300, 80, 20), std::nullopt},
      /*3*/ {element("TextField", "", 200, 300, 160, 20), target("Typed", {"TYPE_TEXT"})},
      /*4*/ {element("Text", "\"Far label\"", 60, 600, 80, 20), std::nullopt},
      /*5*/ {element("Button", "\"Named\"", 200, 700), target("Named", {"CLICK"})},
      /*6*/ {element("Text", "\"Email\"", 200, 770, 100, 20), std::nullopt},
      /*7*/ {element("TextField", "", 200, 800, 160, 20), target("", {"TYPE_TEXT"})},
      /*8*/ {option, std::nullopt},
      /*9*/ {element("TextField", "", 1200, 1000, 100, 20), target("", {"TYPE_TEXT"})},
      /*10*/ {element("Button", "", 1500, 1000), target("", {})},
  };
  const auto got = contexts(tree_of(specs));
  const std::vector<std::string> want = {"", "Invoice 7", "", "Name:", "", "", "", "Email", "Large", "", ""};
  EXPECT_EQ(got, want);
}

TEST(UiContexts, BestLabelAnywhereWhenNothingIsJustBefore) {
  // Seven elements between the label and the field: the backward search
  // does not reach it, the scored search does.
  std::vector<Spec> specs = {{element("Text", "\"Street\"", 300, 470, 100, 20), std::nullopt}};
  for (int i = 0; i < 7; ++i) specs.push_back({element("Image", "", 50, 50 + i * 10, 5, 5), std::nullopt});
  specs.push_back({element("TextField", "", 300, 500, 200, 20), target("", {"TYPE_TEXT"})});
  // A label to the left, farther than the one above scores: above wins.
  specs.push_back({element("Text", "\"Left\"", 150, 500, 60, 20), std::nullopt});
  const auto got = contexts(tree_of(specs));
  EXPECT_EQ(got[8], "Street");
}

TEST(UiObservationName, TargetNameElseContext) {
  rt::ManualClock clock;
  auto o = observe(tree_of({{element("Text", "\"Search\"", 50, 100, 80, 20), std::nullopt},
                            {element("Button", "", 150, 100, 20, 20), target("search_icon", {"CLICK"})},
                            {element("Button", "", 250, 100, 20, 20), target("arrow_back Back", {"CLICK"})}}),
                   clock);
  EXPECT_EQ(o.name(1), "Search");
  EXPECT_EQ(o.name(2), "Back");
  EXPECT_EQ(o.name(0), "");
}

TEST(UiAnswer, ListingKeysAndText) {
  rt::ManualClock clock;
  auto check = element("CheckBox", "\"Bold\"", 100, 100);
  check.checked = true;
  check.focused = true;
  Target password = target("Secret", {"TYPE_TEXT"});
  password.password = true;
  auto o = observe(tree_of({{check, target("Bold", {"CLICK"})},
                            {element("Text", "\"Total\" value=\"12\"", 500, 500), std::nullopt},
                            {element("Text", "\"12\"", 500, 530), std::nullopt},
                            {element("Splitter", "\"|\"", 700, 700), std::nullopt},
                            {element("PasswordText", "", 1000, 1000), password},
                            {element("Text", "", 10, 10), std::nullopt}}),
                   clock);
  const json::Value a = o.answer();
  EXPECT_EQ(a["observation_id"], o.id);
  EXPECT_EQ(a["app"], "Editor");
  EXPECT_EQ(a["window"], "Doc");
  EXPECT_EQ(a["display"], 1);
  EXPECT_EQ(a["expires_in_ms"], 600000);
  EXPECT_EQ(a["truncated"], false);
  EXPECT_FALSE(a.contains("surface"));
  EXPECT_FALSE(a.contains("root"));
  EXPECT_EQ(a["text"],
            "6 elements of Editor / Doc. Use act_on_element with observation_id and element_id. The observation serves "
            "several actions until your next observe_ui (at most 10 minutes); each action checks the element again.");
  const json::Value& els = a["elements"];
  ASSERT_EQ(els.size(), 3u) << els.dump();
  EXPECT_EQ(els[0], (json::Value{{"id", "e1"},
                                 {"role", "CheckBox"},
                                 {"label", "Bold"},
                                 {"value", ""},
                                 {"actions", {"CLICK", "CHECK", "UNCHECK"}},
                                 {"enabled", true},
                                 {"focused", true},
                                 {"checked", true},
                                 {"position", "top left"}}));
  EXPECT_EQ(els[1]["id"], "e2");
  EXPECT_EQ(els[1]["label"], "\"Total\" value=\"12\"");
  EXPECT_EQ(els[1]["position"], "middle center");
  // e3 duplicates e2's text, e4 is a splitter, e6 has no text.
  EXPECT_EQ(els[2]["id"], "e5");
  EXPECT_EQ(els[2]["password"], true);
  EXPECT_EQ(els[2]["actions"], json::Value::array());
  EXPECT_EQ(els[2]["position"], "bottom right");
  // Keys in ascending byte order.
  EXPECT_EQ(a.dump().find("{\"app\""), 0u);
}

TEST(UiAnswer, EmptyTree) {
  rt::ManualClock clock;
  auto tree = tree_of({});
  auto o = observe(tree, clock);
  auto a = o.answer();
  EXPECT_EQ(a["elements"], json::Value::array());
  EXPECT_EQ(a["truncated"], false);
  EXPECT_TRUE(a["text"].get<std::string>().starts_with("0 elements of"));
  tree.cut = true;
  tree.surface = ax::Surface{ax::Surface::dock};
  auto cut = observe(tree, clock).answer();
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["surface"], "dock");
}

TEST(UiAnswer, SelectionLimits) {
  rt::ManualClock clock;
  for (std::size_t count : {300u, 301u, 350u, 351u}) {
    std::vector<Spec> specs;
    for (std::size_t i = 0; i < count; ++i) {
      specs.push_back({element("Button", "\"B\"", 10 + static_cast<std::int64_t>(i), 10), target("B", {"CLICK"})});
    }
    auto a = observe(tree_of(specs), clock).answer();
    const auto& els = a["elements"];
    EXPECT_EQ(els.size(), std::min<std::size_t>(count, 350)) << count;
    EXPECT_EQ(a["truncated"], count > 350) << count;
    EXPECT_EQ(els.back()["id"], "e" + std::to_string(std::min<std::size_t>(count, 350))) << count;
  }
}

TEST(UiAnswer, ActionableElementsAreSelectedBeforeOthers) {
  rt::ManualClock clock;
  std::vector<Spec> specs;
  for (int i = 0; i < 100; ++i) specs.push_back({element("Text", "\"t" + std::to_string(i) + "\"", 5, 5), std::nullopt});
  for (int i = 0; i < 300; ++i) specs.push_back({element("Button", "\"B\"", 10, 10), target("B", {"CLICK"})});
  auto a = observe(tree_of(specs), clock).answer();
  EXPECT_EQ(a["truncated"], true);
  // 300 buttons in the first pass, then the first 50 texts.
  const auto& els = a["elements"];
  ASSERT_EQ(els.size(), 350u);
  EXPECT_EQ(els[0]["id"], "e1");
  EXPECT_EQ(els[49]["id"], "e50");
  EXPECT_EQ(els[50]["id"], "e101");
}

TEST(UiAnswer, LongTargetTextsTruncate) {
  rt::ManualClock clock;
  Target t = target("B", {"CLICK"});
  t.value = std::string(2001, 'v');
  auto a = observe(tree_of({{element("Button", "\"B\"", 10, 10), t}}), clock).answer();
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["elements"][0]["value"].get<std::string>().size(), 2000u);
  EXPECT_EQ(a["elements"][0]["actions"], json::Value::array());
}

TEST(UiAnswer, ChromeAndCutChildrenFromNodes) {
  rt::ManualClock clock;
  std::vector<Spec> specs;
  specs.push_back({element("Group", "\"Panel\"", 10, 10), target("Panel", {"CLICK"})});
  for (int i = 0; i < 400; ++i) specs.push_back({element("Text", "\"x" + std::to_string(i) + "\"", 10, 10), std::nullopt});
  auto tree = tree_of(specs);
  tree.nodes.push_back({.marker = true});  // node 0: the panel
  tree.element_nodes.push_back(0);
  for (int i = 0; i < 400; ++i) {
    tree.nodes.push_back({.parent = 0});
    tree.element_nodes.push_back(tree.nodes.size() - 1);
  }
  auto a = observe(tree, clock).answer();
  const auto& els = a["elements"];
  EXPECT_EQ(els[0]["children_cut"], true);
  EXPECT_FALSE(els[0].contains("chrome"));
  EXPECT_EQ(els[1]["chrome"], true);
}

TEST(UiRoot, ByNodeDespiteAMoveByFrameWithinFourPixels) {
  rt::ManualClock clock;
  const std::vector<Spec> before = {
      {element("Panel", "\"Form\"", 500, 500, 400, 400), target("Form", {}, "/form")},
      {element("Group", "\"Box\"", 100, 100, 50, 50), std::nullopt},
  };
  auto old = observe(tree_of(before), clock);
  EXPECT_EQ(old.root_of("e3").error(), kBadRootText);
  EXPECT_EQ(old.root_of("E1").error(), kBadRootText);
  auto root = old.root_of("e1");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->node, (ax_linux::Node{":1.5", "/form"}));

  // Moved by 50 pixels but the same object.
  auto fresh = observe(tree_of({{element("Button", "\"Out\"", 10, 10), target("Out", {"CLICK"})},
                                {element("Panel", "\"Form\"", 550, 500, 400, 400), target("Form", {}, "/form")},
                                {element("Button", "\"In\"", 600, 600), target("In", {"CLICK"})}}),
                       clock);
  ASSERT_TRUE(fresh.set_root(*root));
  EXPECT_EQ(fresh.root, (RootBox{1, 350, 300, 750, 700}));
  EXPECT_EQ(fresh.offered(0), std::vector<std::string>{});
  EXPECT_EQ(fresh.offered(2), std::vector<std::string>{"CLICK"});
  auto a = fresh.answer();
  EXPECT_EQ(a["root"], (json::Value{{"id", "e2"}, {"label", "Form"}}));
  EXPECT_EQ(a["elements"].size(), 2u);

  // Without a node: the first element of the same role within 4 pixels.
  auto no_node = old.root_of("e2");
  ASSERT_TRUE(no_node);
  EXPECT_FALSE(no_node->node);
  for (std::int64_t shift : {4, 5}) {
    auto later = observe(tree_of({{element("Group", "\"A\"", 300, 300, 50, 50), std::nullopt},
                                  {element("Group", "\"B\"", 100 + shift, 100, 50, 50), std::nullopt},
                                  {element("Group", "\"C\"", 100 + shift, 100, 50, 50), std::nullopt}}),
                         clock);
    auto set = later.set_root(*no_node);
    if (shift == 4) {
      ASSERT_TRUE(set);
      EXPECT_EQ(later.root->index, 1u);
    } else {
      EXPECT_EQ(set.error(), kRootGoneText);
      EXPECT_FALSE(later.root);
    }
  }
}

TEST(UiRoot, OtherDisplayAndNoFrame) {
  rt::ManualClock clock;
  auto old = observe(tree_of({{element("Panel", "\"P\"", 10, 10, 0, 10), std::nullopt},
                              {element("Panel", "\"Q\"", 10, 10, 20, 20), std::nullopt}}),
                     clock, 2);
  EXPECT_EQ(old.root_of("e1").error(), kRootNoFrameText);
  auto root = old.root_of("e2");
  ASSERT_TRUE(root);
  auto fresh = observe(tree_of({{element("Panel", "\"Q\"", 10, 10, 20, 20), std::nullopt}}), clock, 1);
  EXPECT_EQ(fresh.set_root(*root).error(), kRootElsewhereText);
}

TEST(UiAbsorb, RefreshesOneElementOfTheSameObject) {
  rt::ManualClock clock;
  auto box = element("CheckBox", "\"Bold\"", 10, 10);
  box.checked = false;
  Target t = target("Bold", {"CLICK"}, "/bold");
  t.value = "off";
  auto o = observe(tree_of({{box, t}}), clock);
  const std::string id = o.id;

  auto after = box;
  after.checked = true;
  after.text = "\"Bold\" value=\"on\"";
  after.x = 99;
  after.focused = true;
  Target fresh = t;
  fresh.value = "on";
  // A different object, a password field, a missing target: nothing changes.
  Target other = fresh;
  other.node.path = "/italic";
  Target secret = fresh;
  secret.password = true;
  const Observation unchanged = o;
  for (const auto& tree : {tree_of({{after, other}}), tree_of({{after, secret}}), tree_of({{after, std::nullopt}})}) {
    o.absorb(0, tree, 0);
    EXPECT_EQ(o.tree, unchanged.tree);
  }
  o.absorb(0, tree_of({{after, fresh}}), 1);  // no such fresh element
  EXPECT_EQ(o.tree, unchanged.tree);

  o.absorb(0, tree_of({{after, fresh}}), 0);
  EXPECT_EQ(o.id, id);
  EXPECT_EQ(o.tree.elements[0].checked, true);
  EXPECT_EQ(o.tree.elements[0].text, after.text);
  EXPECT_EQ(o.tree.elements[0].x, 10);
  EXPECT_FALSE(o.tree.elements[0].focused);
  EXPECT_EQ(o.target_of(0)->value, "on");
}

}  // namespace
}  // namespace quillory::account::ui
