// Linking a guest machine: the id, the saved password and the claim token
// against the account double; then the session, against a scripted guest
// machine on a real node registered at the relay double, its time limits on
// a manual clock.
#include "app/viewer/guest_link/guest_link.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/shared/i18n/i18n.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "testing/account/account_app.h"
#include "testing/eventually.h"
#include "testing/relay/relay_double.h"
#include "testing/scripted_host.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::guest_link {
namespace {

using quillory_testing::account::Reply;
using quillory_testing::account::Request;

std::string t(std::string_view key) { return std::string(quillory::i18n::t(key)); }

class GuestLink : public testing::Test {
 protected:
  GuestLink() {
    app.set_signed_in(R"("user": {"id": "u1"})");
    std::ofstream(dir.path() / "peer_passwords.json") << R"({"123456789": "saved-pw-1"})";
    offline.account = &app.account;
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

// The session's steps against a scripted guest machine reached by its relay id.
class GuestLinkSession : public GuestLink {
 protected:
  void SetUp() override {
    auto relay = quillory_testing::relay::RelayDouble::start();
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    viewer_ = bind();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(app.runtime->block_on(viewer_->register_at_relay()));
    {
      std::lock_guard lock(online.node_mu);
      online.node = viewer_;
    }
    online.account = &app.account;
    env.state = &online;
    env.clock = &clock_;
    env.known_peers = dir.path() / "known_peers.json";
  }
  void TearDown() override {
    serving_ = {};
    std::lock_guard lock(online.node_mu);
    online.node.reset();
  }
  std::shared_ptr<quillory_core::connection::node::Node> bind() {
    auto n = quillory_core::connection::node::Node::bind_with_identity_creds(
        *app.runtime, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), relay_->addr(),
        quillory_core::crypto::Identity::generate(), {}, "guest-link", quillory_core::config::NetworkMode::Auto);
    return n ? *n : nullptr;
  }
  // A guest machine answering with `script`; its relay id, its password saved.
  std::string guest_with(quillory_testing::scripted_host::Script script) {
    seen_ = std::make_shared<quillory_testing::scripted_host::Seen>();
    host_ = bind();
    if (!host_) return {};
    auto id = app.runtime->block_on(host_->register_at_relay());
    if (!id) return {};
    const std::string digits = id->to_string();
    std::ofstream(dir.path() / "peer_passwords.json") << json::Value{{digits, "saved-pw-1"}}.dump();
    serving_ = quillory_base::rt::spawn(*app.runtime,
                                        quillory_testing::scripted_host::serve_all(
                                            host_, std::move(script), seen_, boost::asio::ip::tcp::endpoint(),
                                            &quillory_base::rt::system_clock()),
                                        "guest-machine");
    return digits;
  }
  template <class F>
  auto seen(F f) {
    std::lock_guard lock(seen_->mu);
    return f(*seen_);
  }

  quillory_base::rt::ManualClock clock_;
  state::AppState online;
  std::unique_ptr<quillory_testing::relay::RelayDouble> relay_;
  std::shared_ptr<quillory_core::connection::node::Node> viewer_;
  std::shared_ptr<quillory_core::connection::node::Node> host_;
  std::shared_ptr<quillory_testing::scripted_host::Seen> seen_;
  quillory_base::rt::Task<void> serving_;
};

using Auth = quillory_testing::scripted_host::Script::Auth;

TEST_F(GuestLinkSession, TheGuestsAnswerDecidesTheLink) {
  struct Case {
    const char* name;
    quillory_testing::scripted_host::Script script;
    std::optional<std::string> error;  // none: linked
    bool claimed;
  } cases[] = {
      {"linked", {}, std::nullopt, true},
      {"agents off at the guest", {.claim_answer = t("guest.aiOff")}, t("guest.aiOff"), true},
      {"a view-only session", {.claim_answer = t("guest.aiViewOnly")}, t("guest.aiViewOnly"), true},
      {"the saved password is wrong", {.auth = Auth::NeedPassword}, t("devices.aiBadPw"), false},
      {"denied", {.auth = Auth::Deny}, t("err.denied"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digits = guest_with(c.script);
    ASSERT_EQ(digits.size(), 9u);
    auto linked = link(digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6));
    if (c.error) {
      ASSERT_FALSE(linked);
      EXPECT_EQ(linked.error().detail, *c.error);
      EXPECT_EQ(linked.error().status, std::nullopt);
    } else {
      ASSERT_TRUE(linked) << linked.error().detail;
      EXPECT_EQ(*linked, (json::Value{{"already", false}, {"linked", true}}));
    }
    EXPECT_EQ(seen([](auto& s) { return s.claims; }),
              c.claimed ? std::vector<std::string>{"claim-1"} : std::vector<std::string>{});
    EXPECT_TRUE(quillory_testing::eventually([&] { return seen([](auto& s) { return s.bye; }); }));
    serving_ = {};
  }
}

TEST_F(GuestLinkSession, AGuestThatNeverAnswersIsAnOldHostAfterTwentySecondsOfKeepAlives) {
  const std::string digits = guest_with({.claim_answer = std::nullopt});
  ASSERT_EQ(digits.size(), 9u);
  auto linking = quillory_base::rt::spawn(*app.runtime, link_guest(env, digits), "link");
  ASSERT_TRUE(quillory_testing::eventually([&] { return seen([](auto& s) { return s.claims.size(); }) == 1u; }));
  // Each second once the wait and the keep-alive sleep again.
  for (int second = 0; second < 19; ++second) {
    ASSERT_TRUE(clock_.wait_for_timers(2)) << second;
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(linking.is_finished()) << second;
  }
  ASSERT_TRUE(quillory_testing::eventually([&] {
    clock_.advance(std::chrono::seconds(1));
    return linking.is_finished();
  }));
  auto linked = linking.block();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().detail, t("devices.aiOldHost"));
  EXPECT_TRUE(quillory_testing::eventually([&] { return seen([](auto& s) { return s.pings; }) >= 10; }))
      << "one at once, then one every 2 s";
}

TEST_F(GuestLinkSession, AGuestThatDoesNotAuthenticateTimesOutWithoutBye) {
  const std::string digits = guest_with({.auth = Auth::Silent});
  ASSERT_EQ(digits.size(), 9u);
  auto linking = quillory_base::rt::spawn(*app.runtime, link_guest(env, digits), "link");
  ASSERT_TRUE(quillory_testing::eventually([&] { return seen([](auto& s) { return s.sessions; }) == 1; }));
  ASSERT_TRUE(quillory_testing::eventually([&] {
    clock_.advance(std::chrono::seconds(1));
    return linking.is_finished();
  }));
  auto linked = linking.block();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().detail, t("devices.aiTimeout"));
  EXPECT_FALSE(seen([](auto& s) { return s.bye; }));
}

}  // namespace
}  // namespace quillory::guest_link
QUILLORY_GCC12_COROUTINE_FRAMES_END
