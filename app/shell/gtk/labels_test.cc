#include "app/shell/gtk/labels.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace quillory::shell {
namespace {

TEST(LabelledNumber, DigitsWithOptionalPlusFittingInSixtyFourBits) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"approve-7", 7},
      {"approve-07", 7},
      {"approve-+7", 7},
      {"approve-18446744073709551615", 18446744073709551615ull},
      {"approve-18446744073709551616", std::nullopt},
      {"approve-", std::nullopt},
      {"approve-+", std::nullopt},
      {"approve--7", std::nullopt},
      {"approve-7x", std::nullopt},
      {"approve- 7", std::nullopt},
      {"approve-++7", std::nullopt},
      {"terminal-7", std::nullopt},
      {"Approve-7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(labelled_number(c.label, "approve-"), c.want) << c.label;
  EXPECT_EQ(labelled_number("terminal-x", "terminal-"), std::nullopt);
  EXPECT_EQ(labelled_number("terminal-12", "terminal-"), 12u);
}

}  // namespace
}  // namespace quillory::shell
