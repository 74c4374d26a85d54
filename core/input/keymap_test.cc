#include "core/input/keymap.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory_core::input::keymap {
namespace {

TEST(AsciiKey, UsLayoutTable) {
  const struct {
    char32_t ch;
    std::optional<AsciiKey> want;
  } cases[] = {
      {U'a', AsciiKey{30, false}},  {U'A', AsciiKey{30, true}},   {U'z', AsciiKey{44, false}},
      {U'M', AsciiKey{50, true}},   {U'q', AsciiKey{16, false}},  {U'\t', AsciiKey{15, false}},
      {U'\n', AsciiKey{28, false}}, {U'\r', AsciiKey{28, false}}, {U' ', AsciiKey{57, false}},
      {U'1', AsciiKey{2, false}},   {U'!', AsciiKey{2, true}},    {U'@', AsciiKey{3, true}},
      {U'0', AsciiKey{11, false}},  {U')', AsciiKey{11, true}},   {U'-', AsciiKey{12, false}},
      {U'_', AsciiKey{12, true}},   {U'+', AsciiKey{13, true}},   {U'{', AsciiKey{26, true}},
      {U']', AsciiKey{27, false}},  {U':', AsciiKey{39, true}},   {U'\'', AsciiKey{40, false}},
      {U'"', AsciiKey{40, true}},   {U'`', AsciiKey{41, false}},  {U'~', AsciiKey{41, true}},
      {U'\\', AsciiKey{43, false}}, {U'|', AsciiKey{43, true}},   {U',', AsciiKey{51, false}},
      {U'<', AsciiKey{51, true}},   {U'.', AsciiKey{52, false}},  {U'>', AsciiKey{52, true}},
      {U'/', AsciiKey{53, false}},  {U'?', AsciiKey{53, true}},   {U'é', std::nullopt},
      {U'\0', std::nullopt},        {U'\x7f', std::nullopt},      {U'\x1b', std::nullopt},
      {U'€', std::nullopt},         {U'Ａ', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_key(c.ch), c.want) << static_cast<std::uint32_t>(c.ch);
}

TEST(AsciiKey, EveryPrintableAsciiCharacterHasAKey) {
  for (char32_t ch = 0x20; ch < 0x7f; ++ch) EXPECT_TRUE(ascii_key(ch).has_value()) << static_cast<char>(ch);
}

}  // namespace
}  // namespace quillory_core::input::keymap
