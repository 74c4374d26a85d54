#include "base/net/form.h"

#include <gtest/gtest.h>

namespace quillory_base::net {
namespace {

TEST(FormField, KeepsOnlyTheUnreservedFormCharacters) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"ada@example.test", "ada%40example.test"},
      {"http://127.0.0.1:4711/sso", "http%3A%2F%2F127.0.0.1%3A4711%2Fsso"},
      {"a&b=c+d~", "a%26b%3Dc%2Bd%7E"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string_view("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_field(c.in), c.out) << c.in;
}

TEST(FormPairs, JoinsPairsInTheirOrder) {
  EXPECT_EQ(form_pairs({{"z", "1"}, {"a", "x y"}, {"e", ""}}), "z=1&a=x+y&e=");
  EXPECT_EQ(form_pairs({}), "");
}

}  // namespace
}  // namespace quillory_base::net
