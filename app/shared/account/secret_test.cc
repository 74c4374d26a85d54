#include "app/shared/account/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log/log.h"
#include "base/short_names.h"
#include "testing/log_capture.h"

namespace {

namespace account = quillory::account;
using namespace quillory_base::short_names;

constexpr const char* kText = "tok-Jr4uE9";

TEST(Secret, EveryTextFormIsRedacted) {
  const account::Secret s(kText);
  std::ostringstream stream;
  stream << s;
  EXPECT_EQ(stream.str(), "<redacted>");
  EXPECT_EQ(fmt::format("token {} and {:>12}", s, s), "token <redacted> and   <redacted>");
  EXPECT_EQ(testing::PrintToString(s), "<redacted>");
}

TEST(Secret, ALogLineNeverHoldsIt) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::secret_test");
  quillory_testing::SecretWatch watch({kText});
  quillory_base::log::get("quillory_app::account::secret_test")->info("account: signed in (token: {})",
                                                                      account::Secret(kText));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"account: signed in (token: <redacted>)"}));
}

TEST(Secret, JsonCarriesThePlainText) {
  const account::Secret s(kText);
  EXPECT_EQ(json::write(s), std::string("\"") + kText + "\"");
  EXPECT_EQ(json::read<account::Secret>("\"abc\"").value(), account::Secret("abc"));
  EXPECT_FALSE(json::read<account::Secret>("5"));
  EXPECT_EQ(s.reveal(), kText);
}

TEST(Secret, CopiesAndMovesKeepTheTextWhereItBelongs) {
  account::Secret a(kText);
  account::Secret b = a;
  EXPECT_EQ(b, kText);
  account::Secret c = std::move(a);
  EXPECT_EQ(c, kText);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is wiped
  b = account::Secret("other");
  EXPECT_EQ(b, "other");
  EXPECT_FALSE(b == c);
}

}  // namespace
