// The accessibility model's texts and the pure rules of its Linux side:
// collapsed and cut texts, element texts and lines, the answer's header,
// role names, password attributes, the desktop size and the placement of
// screen rectangles in screenshot pixels.

#include "app/agent/reader/ax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/agent/reader/ax_linux.h"

namespace quillory::account {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AxSurface, ParsesExactNamesOnly) {
  EXPECT_EQ(ax::Surface::parse("window"), ax::Surface{ax::Surface::window});
  EXPECT_EQ(ax::Surface::parse("menu_bar"), ax::Surface{ax::Surface::menu_bar});
  EXPECT_EQ(ax::Surface::parse("dock"), ax::Surface{ax::Surface::dock});
  EXPECT_EQ(ax::Surface::parse("menu_bar_extras"), ax::Surface{ax::Surface::menu_bar_extras});
  for (std::string_view bad : {"Window", "menu-bar", "", " window", "window "}) {
    EXPECT_EQ(ax::Surface::parse(bad), std::nullopt) << bad;
  }
}

TEST(AxSurface, OnlyTheWindowIsReadHere) {
  EXPECT_EQ(ax::surface_refusal(ax::Surface{}), std::nullopt);
  EXPECT_EQ(ax::surface_refusal(ax::Surface{ax::Surface::menu_bar}),
            "The surface \"menu_bar\" is only on macOS. Use surface \"window\" or the screenshot.");
  EXPECT_EQ(ax::surface_refusal(ax::Surface{ax::Surface::menu_bar_extras}),
            "The surface \"menu_bar_extras\" is only on macOS. Use surface \"window\" or the screenshot.");
}

TEST(AxCut, CollapsesWhiteSpaceAndCutsAtEightyCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 79) + "…"},
      {repeat("é", 81), repeat("é", 79) + "…"},
      {"  two \n  words  ", "two words"},
      {"\u3000a\u00a0\tb\r\n", "a b"},
      {"", ""},
      {" \n\t ", ""},
      {"x" + repeat(" ", 200) + "y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ax::cut(c.in), c.want) << c.in;
}

TEST(AxElementText, LabelAndValueRules) {
  struct Case {
    std::array<std::string_view, 3> candidates;
    std::string_view value;
    std::string want;
  };
  const Case cases[] = {
      {{"Name", "", ""}, "Name", "\"Name\""},
      {{"two  words", "", ""}, "other", "\"two words\" value=\"other\""},
      {{" ", "Described", ""}, "42", "\"Described\" value=\"42\""},
      {{"", " ", ""}, "typed", "\"typed\""},
      {{"", "", ""}, "", ""},
      {{"", "", ""}, "  ", ""},
      {{"Label", "", ""}, " ", "\"Label\""},
      // Equal after cutting but not as bytes: the value stays.
      {{"a  b", "", ""}, "a b", "\"a b\" value=\"a b\""},
      {{"say \"hi\"\\", "", ""}, "", "\"say \\\"hi\\\"\\\\\""},
      {{"", "", "third"}, "", "\"third\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ax::element_text(c.candidates, c.value), c.want) << c.want;
}

TEST(AxElementLine, RoleTextCentreSizeAndStates) {
  ax::Element ok{.role = "Button", .text = "\"OK\"", .x = 10, .y = 20, .w = 30, .h = 40, .focused = true};
  EXPECT_EQ(ok.line(), "Button \"OK\" (10,20) 30x40 focused");
  ax::Element blank{.role = "TextField", .x = -1, .y = 2, .w = 3, .h = 4, .disabled = true, .focused = true,
                    .selected = true, .expanded = true, .checked = false};
  EXPECT_EQ(blank.line(), "TextField  (-1,2) 3x4 disabled focused");
}

TEST(AxRoleName, NeutralNames) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Button", "Button"},         {"AXButton", "Button"},   {"AXAXButton", "Button"},
      {"PushButton", "Button"},     {"pushButton", "pushButton"}, {"AX", ""},
      {"AXPushButton", "Button"},   {"Entry", "TextField"},   {"Edit", "TextField"},
      {"TextBox", "TextField"},     {"TextArea", "TextField"}, {"SearchField", "TextField"},
      {"Label", "Text"},            {"StaticText", "Text"},    {"Hyperlink", "Link"},
      {"CheckBox", "CheckBox"},     {"PasswordText", "PasswordText"}, {"entry", "entry"},
      {"AXTextArea", "TextField"},  {"XAButton", "XAButton"},
  };
  for (const auto& c : cases) EXPECT_EQ(ax::role_name(c.in), c.want) << c.in;
}

TEST(AxLinuxRoleOf, KnownNumbersWinOverNames) {
  struct Case {
    bool known;
    std::uint32_t number;
    std::string_view name, want;
  };
  const Case cases[] = {
      {true, 43, "whatever it says", "PushButton"},
      {true, 7, "", "CheckBox"},
      {true, 40, "text", "PasswordText"},
      {true, 79, "", "Entry"},
      {true, 130, "", "Switch"},
      {true, 103, "", "LevelBar"},
      {true, 61, "text", "Text"},  // a number without a fixed name: the name decides
      {false, 43, "push button", "PushButton"},
      {false, 0, "page tab list", "PageTabList"},
      {false, 0, "tool-tip", "ToolTip"},
      {false, 0, "--- ...", ""},
      {false, 0, "", ""},
      {false, 0, "éclair 2x", "Éclair2x"},
      {false, 0, "straße", "Straße"},
      {false, 0, "ßtraße", "SStraße"},  // full upper-casing may give several characters
      {false, 0, "mixedCase word", "MixedCaseWord"},
  };
  for (const auto& c : cases) EXPECT_EQ(ax_linux::role_of(c.known, c.number, c.name), c.want) << c.name;
}

TEST(AxLinuxPassword, AttributeRule) {
  using Map = std::map<std::string, std::string>;
  EXPECT_TRUE(ax_linux::password_attributes(Map{{"text-input-type", "password"}}));
  EXPECT_TRUE(ax_linux::password_attributes(Map{{"text-input-type", "  PassWord \t"}}));
  EXPECT_FALSE(ax_linux::password_attributes(Map{{"text-input-type", "password1"}}));
  EXPECT_FALSE(ax_linux::password_attributes(Map{{"input-type", "password"}}));
  EXPECT_FALSE(ax_linux::password_attributes(Map{}));
  for (std::string_view r : {"Text", "Entry", "TextBox", "Terminal", "Paragraph"}) EXPECT_TRUE(ax_linux::is_text_role(r));
  for (std::string_view r : {"PasswordText", "Label", "text"}) EXPECT_FALSE(ax_linux::is_text_role(r));
}

ax::Frame frame_of(std::uint32_t w, std::uint32_t h) {
  ax::Frame f;
  f.image_width = w;
  f.image_height = h;
  return f;
}

TEST(AxAnswer, HeaderCountsQueryAndCut) {
  ax::Tree tree;
  tree.app = "Editor";
  tree.window = "Doc \"1\"";
  tree.seen = 10;
  tree.cut = true;
  tree.elements.push_back({.role = "Button", .text = "\"OK\"", .x = 10, .y = 20, .w = 30, .h = 40, .focused = true});
  tree.elements.push_back({.role = "TextField", .x = 1, .y = 2, .w = 3, .h = 4, .disabled = true});
  EXPECT_EQ(ax::answer(tree, "sa", frame_of(1280, 720)),
            "Elements of the window \"Doc \\\"1\\\"\" of Editor (2 of 10 seen, with \"sa\", the list is cut). Each "
            "line: role, text, (x,y) of the centre and the size, in pixels of the last 1280x720 screenshot; click "
            "an element at its centre.\n"
            "Button \"OK\" (10,20) 30x40 focused\n"
            "TextField  (1,2) 3x4 disabled\n");
}

TEST(AxAnswer, EmptyTreeWithoutAppOrWindow) {
  ax::Tree tree;
  tree.seen = 3;
  EXPECT_EQ(ax::answer(tree, std::nullopt, frame_of(800, 600)),
            "Elements of the front application (0 of 3 seen). Each line: role, text, (x,y) of the centre and the "
            "size, in pixels of the last 800x600 screenshot; click an element at its centre.\n"
            "No element matches. The application may not expose its elements: use the screenshot.");
  tree.app = "Files";
  EXPECT_TRUE(ax::answer(tree, std::nullopt, frame_of(800, 600)).starts_with("Elements of Files (0 of 3 seen)."));
}

TEST(AxTree, NodeOfAnElementOutsideTheNodesIsNone) {
  ax::Tree tree;
  tree.nodes.resize(2);
  tree.nodes[1].marker = true;
  tree.element_nodes = {1, 5};
  EXPECT_TRUE(tree.node_of(0)->marker);
  EXPECT_EQ(tree.node_of(1), nullptr);
  EXPECT_EQ(tree.node_of(2), nullptr);
}

TEST(AxDesktopSize, DisplaysOrTheFrameScaledUp) {
  const std::vector<ax::LinuxDisplay> two = {{.name = "a", .x = 0, .y = 0, .width = 1920, .height = 1080},
                                             {.name = "b", .x = 1920, .y = 0, .width = 1280, .height = 1024}};
  ax::Frame frame = frame_of(640, 360);
  EXPECT_EQ(ax::desktop_size(two, frame, std::nullopt), std::make_pair(3200.0, 1080.0));
  frame.width = 0.5;
  frame.height = 0.25;
  EXPECT_EQ(ax::desktop_size({}, frame, std::nullopt), std::make_pair(1280.0, 1440.0));
  EXPECT_EQ(ax::desktop_size({}, frame, ax::Placement{.x = 0.5, .y = 0, .width = 0.5, .height = 1.0}),
            std::make_pair(2560.0, 1440.0));
  // A display list whose box is empty falls back to the frame.
  const std::vector<ax::LinuxDisplay> empty = {{.name = "z", .x = 0, .y = 0, .width = 0, .height = 0}};
  EXPECT_EQ(ax::desktop_size(empty, frame, std::nullopt), std::make_pair(1280.0, 1440.0));
}

TEST(AxLinuxToShot, PlacementRegionClampingRoundingAndOverlap) {
  using ax_linux::Rect;
  using ax_linux::Shot;
  struct Case {
    const char* what;
    ax::Frame frame;
    std::optional<ax::Placement> placement;
    Rect rect;
    std::pair<double, double> desktop;
    std::optional<Shot> want;
  };
  ax::Frame region = frame_of(500, 500);
  region.x = 0.5;
  region.y = 0.5;
  region.width = 0.5;
  region.height = 0.5;
  const ax::Placement right{.x = 0.5, .y = 0.0, .width = 0.5, .height = 1.0};
  const Case cases[] = {
      {"half scale", frame_of(500, 250), {}, {100, 100, 200, 50}, {1000, 500}, Shot{100, 63, 100, 25}},
      {"right display", frame_of(1000, 1000), right, {1100, 200, 100, 40}, {2000, 1000}, Shot{150, 220, 100, 40}},
      {"region", region, {}, {600, 600, 100, 100}, {1000, 1000}, Shot{150, 150, 100, 100}},
      {"clamped left", frame_of(1000, 1000), {}, {-50, 10, 100, 20}, {1000, 1000}, Shot{0, 20, 100, 20}},
      {"clamped bottom right", frame_of(1000, 1000), {}, {950, 990, 100, 20}, {1000, 1000}, Shot{999, 999, 100, 20}},
      {"halves away from zero", frame_of(500, 500), {}, {0, 0, 5, 3}, {1000, 1000}, Shot{1, 1, 3, 2}},
      {"wholly left", frame_of(1000, 1000), {}, {-100, 0, 100, 10}, {1000, 1000}, std::nullopt},
      {"wholly right", frame_of(1000, 1000), {}, {1000, 0, 100, 10}, {1000, 1000}, std::nullopt},
      {"wholly below", frame_of(1000, 1000), {}, {0, 1000, 10, 10}, {1000, 1000}, std::nullopt},
      {"outside the region", region, {}, {100, 100, 100, 100}, {1000, 1000}, std::nullopt},
      {"on the left display", frame_of(1000, 1000), right, {100, 100, 100, 100}, {2000, 1000}, std::nullopt},
      {"placement without size", frame_of(1000, 1000), ax::Placement{.width = 0.0}, {0, 0, 10, 10}, {1000, 1000},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ax_linux::to_shot(c.frame, c.placement, c.rect, c.desktop), c.want) << c.what;
  }
}

TEST(AxLinuxToShot, HugeScalesSaturate) {
  // A tiny region blows the size up beyond the 64-bit range.
  ax::Frame f = frame_of(4000000000u, 4000000000u);
  f.width = 1e-300;
  f.height = 1e-300;
  auto got = ax_linux::to_shot(f, std::nullopt, {0, 0, 1000, 1000}, {1000, 1000});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->w, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(got->h, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(got->x, 3999999999);
}

TEST(AxLinuxActions, ClickNamesAndWrappers) {
  for (std::string_view a : {"click", "Click", "PRESS", "jump", "Activate"}) EXPECT_TRUE(ax_linux::click_action(a)) << a;
  for (std::string_view a : {"clicks", "", "expand or contract", " click"}) EXPECT_FALSE(ax_linux::click_action(a)) << a;

  const std::vector<std::string> none;
  const std::vector<std::string> clickable = {"expand", "Click"};
  const std::vector<std::string> other = {"expand"};
  EXPECT_TRUE(ax_linux::is_wrapper("Panel", "", "", none));
  EXPECT_TRUE(ax_linux::is_wrapper("Filler", " ", "\n", other));
  EXPECT_TRUE(ax_linux::is_wrapper("Section", "", "", none));
  EXPECT_TRUE(ax_linux::is_wrapper("Generic", "", "", none));
  EXPECT_FALSE(ax_linux::is_wrapper("Panel", "", "", clickable));
  EXPECT_FALSE(ax_linux::is_wrapper("Panel", "Named", "", none));
  EXPECT_FALSE(ax_linux::is_wrapper("Panel", "", "described", none));
  EXPECT_FALSE(ax_linux::is_wrapper("PushButton", "", "", none));
}

TEST(AxLinuxNumberText, IntegersAndTwoDecimals) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {{42.0, "42"}, {42.5, "42.50"}, {-3.0, "-3"}, {0.0, "0"}, {1e15, "1000000000000000.00"},
                        {999999999999999.0, "999999999999999"}, {-0.5, "-0.50"}};
  for (const auto& c : cases) EXPECT_EQ(ax_linux::number_text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillory::account
