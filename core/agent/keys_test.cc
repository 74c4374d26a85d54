#include "core/agent/keys.h"

#include <gtest/gtest.h>

namespace quillory_core::agent::keys {
namespace {

TEST(KeyCode, NamesFunctionKeysAndCharacters) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {"esc", 1},        {"ESCAPE", 1},      {"Ctrl", 29},      {"rightalt", 100}, {"altgr", 100},
      {"cmd", 125},      {"super", 125},     {"pagedown", 109}, {"menu", 127},     {"printscreen", 99},
      {"f1", 59},        {"f10", 68},        {"f11", 87},       {"F12", 88},       {"f05", 63},
      {"f+5", 63},       {"f0", std::nullopt}, {"f13", std::nullopt}, {"f-1", std::nullopt},
      {"f++5", std::nullopt}, {"f", 33},     {"F", 33},         {"a", 30},         {"Q", 16},
      {"1", 2},          {"0", 11},          {"=", 13},         {"+", 13},         {"]", 27},
      {"`", 41},         {"/", 53},          {" ", 57},         {"\\", 43},        {"!", std::nullopt},
      {"?", std::nullopt}, {"é", std::nullopt}, {"", std::nullopt}, {"ab", std::nullopt},
      {"f99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_code(c.name), c.code) << c.name;
}

TEST(ParseCombo, PlusKeysAndErrors) {
  using Codes = std::vector<std::uint32_t>;
  EXPECT_EQ(parse_combo("ctrl++"), (Codes{29, 13}));
  EXPECT_EQ(parse_combo(" + "), (Codes{13}));
  EXPECT_EQ(parse_combo("+"), (Codes{13}));
  EXPECT_EQ(parse_combo("Ctrl+Shift+T"), (Codes{29, 42, 20}));
  EXPECT_EQ(parse_combo(" ctrl + a "), (Codes{29, 30}));
  EXPECT_EQ(parse_combo("a+a"), (Codes{30, 30}));
  EXPECT_EQ(parse_combo(""), std::unexpected(std::string("empty key combo")));
  EXPECT_EQ(parse_combo(" \t\u00a0"), std::unexpected(std::string("empty key combo")));
  const std::string keys =
      ". Keys: ctrl, shift, alt, cmd, enter, esc, tab, space, backspace, delete, insert, home, end, pageup, "
      "pagedown, up, down, left, right, f1-f12, capslock, printscreen, menu, or one unshifted US-layout "
      "character; for other characters use type_text";
  EXPECT_EQ(parse_combo("ctrl++a"), std::unexpected("unknown key \"\" in \"ctrl++a\"" + keys));
  EXPECT_EQ(parse_combo(" ctrl+! "), std::unexpected("unknown key \"!\" in \"ctrl+!\"" + keys));
  EXPECT_EQ(parse_combo("ctrl+\"x"), std::unexpected("unknown key \"\\\"x\" in \"ctrl+\\\"x\"" + keys));
}

TEST(QuitShortcut, MatchesNormalisedSupersets) {
  struct Case {
    std::string_view combo;
    bool mac;
    std::optional<std::string_view> entry;
  };
  const Case cases[] = {
      {"alt+f4", false, "alt+f4"},
      {"rightalt+f4", false, "alt+f4"},
      {"ctrl+rightalt+delete", false, "ctrl+alt+delete"},
      {"ctrl+alt+shift+delete", false, "ctrl+alt+delete"},
      {"rightctrl+rightshift+esc", false, "ctrl+shift+esc"},
      {"ctrl+alt", false, std::nullopt},
      {"alt+f4", true, std::nullopt},
      {"cmd+q", true, "cmd+q"},
      {"rightmeta+shift+q", true, "cmd+q"},
      {"cmd+shift+backspace", true, "cmd+shift+delete"},
      {"cmd+shift+backspace", false, std::nullopt},
      {"cmd+q", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto codes = parse_combo(c.combo);
    ASSERT_TRUE(codes) << c.combo;
    EXPECT_EQ(quit_shortcut(*codes, c.mac), c.entry) << c.combo << " mac " << c.mac;
  }
}

}  // namespace
}  // namespace quillory_core::agent::keys
