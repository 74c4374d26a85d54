#include "app/shared/account/trust.h"

#include <gtest/gtest.h>

namespace quillory::account::trust {
namespace {

TEST(TrustReadAnswer, ClassifiesTheServersAnswer) {
  struct Case {
    const char* answer;
    Peer want;
  };
  const Case cases[] = {
      {R"({"trusted":true,"kind":"member"})", {Kind::Member, true, false}},
      {R"({"trusted":true,"kind":"member","view_only":false,"full":true})", {Kind::Member, false, true}},
      {R"({"trusted":true,"kind":"member","view_only":"no","full":1})", {Kind::Member, true, false}},
      {R"({"trusted":true})", {Kind::Account, false, false}},
      {R"({"trusted":true,"kind":"owner"})", {Kind::Account, false, false}},
      {R"({"trusted":"true","kind":"member"})", {}},
      {R"({"trusted":false,"kind":"member"})", {}},
      {R"({})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_answer(quillory_base::json::Value::parse(c.answer)), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace quillory::account::trust
