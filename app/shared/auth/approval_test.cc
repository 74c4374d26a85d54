#include "app/shared/auth/approval.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillory::auth {
namespace {

TEST(ApprovalStartScript, WritesOneStatementThatNoLabelCanBreak) {
  struct Case {
    std::string peer;
    std::string script;
  };
  const Case cases[] = {
      {"Ann", R"(window.__APPROVE__={"id":7,"peer":"Ann","pw":"wait"};)"},
      {"123 456 789", R"(window.__APPROVE__={"id":7,"peer":"123456789","pw":"wait"};)"},
      {"12 3456 789 0", R"(window.__APPROVE__={"id":7,"peer":"12 3456 789 0","pw":"wait"};)"},
      {"10.0.0.1:5000", R"(window.__APPROVE__={"id":7,"peer":"10.0.0.1:5000","pw":"wait"};)"},
      {"a\"b\\c", R"(window.__APPROVE__={"id":7,"peer":"a\"b\\c","pw":"wait"};)"},
      {"x\n\x01y", R"(window.__APPROVE__={"id":7,"peer":"x\n\u0001y","pw":"wait"};)"},
      {"l\u2028m\u2029n", R"(window.__APPROVE__={"id":7,"peer":"l\u2028m\u2029n","pw":"wait"};)"},
      {"\";alert(1);//", R"(window.__APPROVE__={"id":7,"peer":"\";alert(1);//","pw":"wait"};)"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_start_script(7, c.peer, "wait"), c.script) << c.peer;
}

TEST(ApprovalStartScript, ObjectReadsBackAsTheValuesGiven) {
  for (std::string peer : {"Ann", "a\"b\\c", "l\u2028m\u2029n", "</script>"}) {
    std::string script = approval_start_script(18446744073709551615ull, peer, "link");
    const std::string head = "window.__APPROVE__=";
    ASSERT_EQ(script.substr(0, head.size()), head);
    ASSERT_EQ(script.back(), ';');
    auto v = nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 1));
    EXPECT_EQ(v["id"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(v["peer"].get<std::string>(), peer);
    EXPECT_EQ(v["pw"].get<std::string>(), "link");
  }
}

TEST(ApprovalStartScript, AViewersClaimFollowsTheModeAndCannotBreakTheScript) {
  struct Case {
    ViewerClaim claim;
    std::string script;
  };
  const Case cases[] = {
      {{"vm", "123 456 789"},
       R"(window.__APPROVE__={"id":7,"peer":"10.0.0.1:5000","pw":"wait","name":"vm","device":"123 456 789"};)"},
      {{"vm", ""}, R"(window.__APPROVE__={"id":7,"peer":"10.0.0.1:5000","pw":"wait","name":"vm","device":""};)"},
      {{"\"};alert(1);//</script>", "1\u2028"},
       R"(window.__APPROVE__={"id":7,"peer":"10.0.0.1:5000","pw":"wait",)"
       R"("name":"\"};alert(1);//</script>","device":"1\u2028"};)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(approval_start_script(7, "10.0.0.1:5000", "wait", &c.claim), c.script) << c.claim.name;
}

}  // namespace
}  // namespace quillory::auth
