#include <gtest/gtest.h>

#include <fstream>

#include "app/shared/account/account.h"
#include "app/shared/account/trust.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/account/account_double.h"
#include "testing/account/trust_routes.h"
#include "testing/temp_dir.h"

namespace quillory::account::trust {
namespace {

using namespace std::chrono_literals;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;

PeerKey key_of(std::uint8_t b) {
  PeerKey k{};
  k.fill(b);
  k[31] = 0x0a;
  return k;
}
std::string hex(const PeerKey& k) { return quillory_base::text::hex_encode(k); }

class TrustCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountDouble::start();
    ASSERT_TRUE(d.has_value()) << d.error();
    server = std::move(*d);
    routes = quillory_testing::account::install_trust_routes(*server);
    sign_in("tok");
  }
  void TearDown() override { load(account, dir.path() / "none.json"); }
  void sign_in(const std::string& token) {
    std::ofstream(dir.path() / "account.json", std::ios::trunc)
        << R"({"server": ")" << server->url() << R"(", "token": ")" << token << R"("})";
    load(account, dir.path() / "account.json");
  }
  Peer ask(const PeerKey& key) { return runtime.block_on(check(account, key, cache)); }

  rt::Runtime runtime{{.worker_threads = 1, .name = "trust"}};
  rt::ManualClock clock;
  Cache cache{clock};
  Account account;
  quillory_testing::TempDir dir;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::TrustRoutes> routes;
};

TEST_F(TrustCheck, AnswersAreReadAndAskedWithTheOrgQuery) {
  routes->set(hex(key_of(1)), Reply::json({{"trusted", true}, {"kind", "member"}}));
  routes->set(hex(key_of(2)), Reply::json({{"trusted", true}}));
  routes->set(hex(key_of(3)), Reply::error(403, "not yours"));
  EXPECT_EQ(ask(key_of(1)), (Peer{Kind::Member, true, false}));
  EXPECT_EQ(ask(key_of(2)), (Peer{Kind::Account, false, false}));
  EXPECT_EQ(ask(key_of(3)), Peer{});
  EXPECT_EQ(ask(key_of(4)), Peer{});
  EXPECT_EQ(routes->asked(), 4u);
  EXPECT_EQ(routes->without_org(), 0u);
  // Each was cached, the refusal too.
  EXPECT_EQ(ask(key_of(3)), Peer{});
  EXPECT_EQ(routes->asked(), 4u);
}

TEST_F(TrustCheck, FreshAnswersForFiftyNineSecondsThenAskedAgain) {
  routes->set(hex(key_of(1)), Reply::json({{"trusted", true}}));
  ask(key_of(1));
  clock.advance(59s);
  ask(key_of(1));
  EXPECT_EQ(routes->asked(), 1u);
  clock.advance(1s);
  ask(key_of(1));
  EXPECT_EQ(routes->asked(), 2u);
}

TEST_F(TrustCheck, AFailingServerGivesTheCachedAnswerForADay) {
  routes->set(hex(key_of(1)), Reply::json({{"trusted", true}, {"kind", "member"}, {"view_only", false}}));
  const Peer member{Kind::Member, false, false};
  EXPECT_EQ(ask(key_of(1)), member);
  routes->set(hex(key_of(1)), Reply::error(503, "maintenance"));
  clock.advance(600s);
  EXPECT_EQ(ask(key_of(1)), member);
  clock.advance(86399s - 600s);
  EXPECT_EQ(ask(key_of(1)), member);
  clock.advance(1s);
  EXPECT_EQ(ask(key_of(1)), Peer{});
}

TEST_F(TrustCheck, ANewSessionTokenFindsNoCachedAnswers) {
  routes->set(hex(key_of(1)), Reply::json({{"trusted", true}}));
  ask(key_of(1));
  sign_in("other");
  ask(key_of(1));
  EXPECT_EQ(routes->asked(), 2u);
}

TEST_F(TrustCheck, ARefusedTokenEndsTheSession) {
  routes->set(hex(key_of(1)), Reply::error(401, "bad token"));
  EXPECT_EQ(ask(key_of(1)), Peer{});
  EXPECT_FALSE(is_signed_in(account));
}

TEST_F(TrustCheck, GuestModeAndNoSessionAskNothing) {
  std::ofstream(dir.path() / "guest.json") << R"({"server": ")" << server->url() << R"(", "guest": true})";
  load(account, dir.path() / "guest.json");
  EXPECT_EQ(ask(key_of(1)), Peer{});
  load(account, dir.path() / "none.json");
  EXPECT_EQ(ask(key_of(1)), Peer{});
  EXPECT_EQ(routes->asked(), 0u);
}

}  // namespace
}  // namespace quillory::account::trust
