// Linking a guest machine, up to the session: the id, the saved password
// and the claim token against the account double. The session itself is
// the forward's and the terminal's connect and authentication.
#include "app/guest_link/guest_link.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/i18n/i18n.h"
#include "testing/account/account_app.h"
#include "testing/temp_dir.h"

namespace quillory::guest_link {
namespace {

namespace json = quillory_base::json;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

std::string t(std::string_view key) { return std::string(quillory::i18n::t(key)); }

class GuestLink : public testing::Test {
 protected:
  GuestLink() {
    app.set_account(std::string(R"("token": ")") + quillory_testing::account::kSessionToken + R"(", "user": {"id": "u1"})");
    std::ofstream(dir.path() / "peer_passwords.json") << R"({"123456789": "saved-pw-1"})";
    env.state = &offline;  // no node: a link that goes on to connect stops at "err.online"
    env.passwords = dir.path() / "peer_passwords.json";
    app.server->route("POST", "/v1/guest-machines/token", [this](const Request& r) {
      std::lock_guard lock(mu);
      bodies.push_back(r.json().value_or(json::Value()));
      return token_reply;
    });
  }
  std::expected<json::Value, account::CmdError> link(std::string id) {
    return app.runtime->block_on(link_guest(env, std::move(id)));
  }
  std::size_t asked() { return app.server->count("POST", "/v1/guest-machines/token"); }

  quillory_testing::TempDir dir;
  quillory_testing::account::AccountApp app;
  state::AppState offline;
  Env env;
  std::mutex mu;
  std::vector<json::Value> bodies;
  Reply token_reply = Reply::json({{"token", "claim-1"}});
};

TEST_F(GuestLink, AnIdThatIsNotNineDigitsOrHasNoPasswordAsksNothing) {
  struct Case {
    const char* id;
    std::string error;
  } cases[] = {
      {"12345678", t("devices.aiNeedsId")},
      {"1234567890", t("devices.aiNeedsId")},
      {"12345678a", t("devices.aiNeedsId")},
      {"987 654 321", t("devices.aiNeedsPw")},
  };
  for (const auto& c : cases) {
    auto linked = link(c.id);
    ASSERT_FALSE(linked) << c.id;
    EXPECT_EQ(linked.error().detail, c.error) << c.id;
    EXPECT_EQ(linked.error().status, std::nullopt);
  }
  EXPECT_EQ(asked(), 0u);
}

TEST_F(GuestLink, ALinkedDeviceIsNotContacted) {
  token_reply = Reply::json({{"linked", true}});
  auto linked = link("123 456 789");
  ASSERT_TRUE(linked) << linked.error().detail;
  EXPECT_EQ(*linked, (json::Value{{"already", true}, {"linked", true}}));
  std::lock_guard lock(mu);
  const std::vector<json::Value> want{json::Value{{"relay_id", "123456789"}}};
  EXPECT_EQ(bodies, want);
}

TEST_F(GuestLink, TheTokenAnswerDecidesWhetherTheSessionIsTried) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"no token", Reply::json({{"linked", false}}), "The account server sent no claim token.", std::nullopt},
      {"a token that is a number", Reply::json({{"token", 7}}), "The account server sent no claim token.", std::nullopt},
      {"a token, offline", Reply::json({{"token", "claim-1"}}), t("err.online"), std::nullopt},
      {"a refusal", Reply::json({{"detail", "Not yours."}}, 403), "Not yours.", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_reply = c.reply;
    auto linked = link("123456789");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().detail, c.error);
    EXPECT_EQ(linked.error().status, c.status);
  }
}

}  // namespace
}  // namespace quillory::guest_link
