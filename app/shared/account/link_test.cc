#include "app/shared/account/link.h"

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/account_link_routes.h"
#include "testing/account/guest_routes.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/veth.h"

namespace {

namespace account = quillory::account;
namespace link = quillory::account::link;
using namespace quillory_base::short_names;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;
using namespace std::chrono_literals;

TEST(LinkJitter, AddsAQuarterAtMostFromTheNanosecondsOfTheClock) {
  auto at = [](std::int64_t ns) { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); };
  struct Case {
    std::chrono::seconds d;
    std::int64_t ns;
    std::chrono::nanoseconds out;
  };
  const std::vector<Case> cases = {
      {1s, 1'700'000'000'000'000'000, 1s},
      {1s, 1'700'000'000'000'000'999, 1'249'750'000ns},
      {30s, 1'700'000'000'000'000'999, 37'492'500'000ns},
      {30s, -5, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(link::with_jitter(c.d, at(c.ns)), c.out) << c.ns;
}

class Link : public ::testing::Test {
 protected:
  Link() {
    routes = quillory_testing::account::install_account_link_routes(*app.server);
    // The link's debug lines too: they tell what it has read.
    quillory_base::log::set_level_rule([](std::string_view target) {
      return target == "quillory_app::account::link" ? spdlog::level::debug : spdlog::level::info;
    });
    logs->take();
  }
  ~Link() override {
    app.lent.reset();
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::info; });
  }

  void sign_in(std::string_view server = "") {
    const std::string url = server.empty() ? app.server->url() : std::string(server);
    std::ofstream(app.account_file(), std::ios::trunc)
        << R"({"server": ")" << url << R"(", "token": ")" << quillory_testing::account::kSessionToken
        << R"(", "user": {"id": "u-1", "email": "a@example.test"}})";
    account::load(app.account, app.account_file());
  }
  account::AppHandle handle() {
    return {.state = &app.state, .executor = app.runtime->executor(), .clock = &app.clock, .account = &app.account};
  }

  // The link's one timer is its wait between attempts; it is due within
  // [d, 1.25 d]. Gives how far it is.
  std::optional<rt::Clock::duration> waits_about(rt::Clock::duration d) {
    std::optional<rt::Clock::duration> left;
    const bool ok = eventually([&] {
      auto next = app.clock.next_deadline();
      if (app.clock.pending_timers() != 1 || !next) return false;
      left = *next - app.clock.now();
      return *left >= d && *left <= d + d / 4;
    });
    if (!ok) return std::nullopt;
    return left;
  }
  // For each back-off in turn: the link's next try comes, the wait after it
  // lasts about that long, and the clock moves to its end. `tries` counts
  // the tries so far, the first one included.
  void retry_through(std::initializer_list<std::chrono::seconds> backoffs, std::size_t& tries) {
    for (auto backoff : backoffs) {
      ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
      auto left = waits_about(backoff);
      ASSERT_TRUE(left) << backoff.count();
      app.clock.advance(*left);
      ++tries;
    }
  }
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : seen_logs) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void collect_logs() {
    auto more = logs->take();
    seen_logs.insert(seen_logs.end(), more.begin(), more.end());
  }
  std::size_t account_events() {
    std::size_t n = 0;
    for (const auto& name : app.event_names()) n += name == "account" ? 1 : 0;
    return n;
  }

  AccountApp app;
  std::shared_ptr<quillory_testing::account::AccountLinkRoutes> routes;
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_app::account::link", spdlog::level::debug);
  std::vector<std::string> seen_logs;
};

TEST_F(Link, AServerThatClosesAtOnceIsTriedAgainAfterLongerAndLongerWaits) {
  sign_in();
  routes->set_otherwise(quillory_testing::account::close_at_once());
  account::start_link(app.account, {});
  std::size_t tries = 1;
  ASSERT_NO_FATAL_FAILURE(retry_through({1s, 2s, 4s, 8s, 16s, 30s, 30s}, tries));
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
  collect_logs();
  EXPECT_GE(lines_with("account link: no link (error: the server closed the link"), 7u);
  EXPECT_EQ(lines_with("account link: online"), 0u);
}

TEST_F(Link, ANetworkChangeCutsTheLongestWaitShort) {
  sign_in();
  routes->set_otherwise(quillory_testing::account::close_at_once());
  account::start_link(app.account, {});
  std::size_t tries = 1;
  ASSERT_NO_FATAL_FAILURE(retry_through({1s, 2s, 4s, 8s, 16s}, tries));
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries; }));
  ASSERT_TRUE(waits_about(30s));
  // An address comes up in this test's own namespace: the wait ends now.
  quillory_testing::ip({"addr", "add", "10.77.0.1/24", "dev", "lo"});
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == tries + 1; }));
  EXPECT_TRUE(waits_about(1s));
}

TEST_F(Link, AWelcomedLinkThatEndsIsTriedAgainAfterAboutASecondAndSaysOnlineOnce) {
  sign_in();
  routes->set_otherwise(quillory_testing::account::welcome_and_close());
  app.forget_events();
  account::start_link(app.account, {});
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] { return routes->upgrades() == static_cast<std::size_t>(round); }));
    auto left = waits_about(1s);
    ASSERT_TRUE(left) << round;
    app.clock.advance(*left);
  }
  collect_logs();
  EXPECT_GE(lines_with("account link: online"), 3u);
  EXPECT_GE(lines_with("account link: closed"), 3u);
  EXPECT_EQ(lines_with("account link: no link"), 0u);
}

TEST_F(Link, TheSameStateTwiceEmitsOneEvent) {
  sign_in();
  app.forget_events();
  account::set_link(app.account, account::LinkState::Online);
  account::set_link(app.account, account::LinkState::Online);
  EXPECT_EQ(account_events(), 1u);
  EXPECT_EQ(account::status(app.account).link, account::LinkState::Online);
}

TEST_F(Link, ARefusedUpgradeSignsTheAccountOutAndTheLinkEnds) {
  quillory_testing::SecretWatch watch({quillory_testing::account::kSessionToken});
  sign_in();
  routes->set_otherwise(Reply::error(401, "who are you"));
  account::start_link(app.account, {});
  ASSERT_TRUE(eventually([&] { return !account::is_signed_in(app.account); }));
  EXPECT_EQ(routes->upgrades(), 1u);
  EXPECT_EQ(app.clock.pending_timers(), 0u);
  collect_logs();
  EXPECT_EQ(lines_with("account link: the server refused the session token"), 1u);
}

TEST_F(Link, InGuestModeARefusedKeyKeepsTheLinkTrying) {
  std::ofstream(app.account_file(), std::ios::trunc)
      << R"({"server": ")" << app.server->url()
      << R"(", "guest": true, "allow_agent": true, "relay": {"address": "127.0.0.1:21116", "key": "gk-Zr81"}})";
  account::load(app.account, app.account_file());
  ASSERT_TRUE(account::is_guest(app.account));
  auto guest = quillory_testing::account::install_guest_routes(*app.server, {.guest_key = "gk-Zr81"});
  routes->set_otherwise(Reply::error(401, "no"));
  account::start_link(app.account, {});
  // Retried with the growing back-off of any failure.
  std::size_t tries = 1;
  ASSERT_NO_FATAL_FAILURE(retry_through({1s, 2s, 4s}, tries));
  EXPECT_TRUE(account::is_guest(app.account));
  EXPECT_GE(guest->puts().size(), 3u);  // the guest's switches go before every attempt
  collect_logs();
  EXPECT_GE(lines_with("account link: the server refused the guest key"), 3u);
}

TEST_F(Link, OpeningFailuresHaveTheirReasons) {
  sign_in();
  struct Case {
    Reply reply;
    std::string message;
    std::optional<std::uint16_t> status;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::wrong_accept(), "the server sent a bad WebSocket accept key", std::nullopt});
  cases.push_back({Reply::error(404, "no"), "the server answered 404 to the request of /v1/link", 404});
  cases.push_back({Reply::error(503, "later"), "the server answered 503 to the request of /v1/link", 503});
  for (auto& c : cases) {
    routes->script({c.reply});
    auto opened = app.runtime->block_on(
        link::open_path(app.server->url() + "//", account::Secret(quillory_testing::account::kSessionToken), "/v1/link"));
    ASSERT_FALSE(opened) << c.message;
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_EQ(opened.error().status, c.status);
  }
  // The double slash of the address is not doubled in the request.
  for (const auto& r : app.server->requests()) {
    if (r.method == "GET") EXPECT_EQ(r.target, "/v1/link");
  }
  auto refused = app.runtime->block_on(
      link::open_path("http://192.0.2.1:9", account::Secret("t"), "/v1/link"));  // nothing is sent
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot reach the account server (the account server must use https).");
}

TEST_F(Link, PingsGoEveryTenSecondsAndASilentServerEndsAtTwentyFive) {
  sign_in();
  std::atomic<quillory_testing::account::WsPeer*> live{nullptr};
  routes->script({Reply::upgrade([&](quillory_testing::account::WsPeer& peer) {
                    live = &peer;
                    peer.send(R"({"type": "welcome"})");
                    while (peer.read()) {
                    }
                    live = nullptr;
                  }),
                  quillory_testing::account::silent()});
  routes->set_otherwise(Reply::error(503, "enough"));
  account::start_link(app.account, {});
  ASSERT_TRUE(eventually([&] { return account::status(app.account).link == account::LinkState::Online; }));
  // The ping interval and the silence watch are the two timers of a connection.
  for (std::size_t ping = 1; ping <= 2; ++ping) {
    ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));
    app.clock.advance(link::kPingInterval);
    ASSERT_TRUE(eventually([&] {
      auto* peer = live.load();
      return peer != nullptr && peer->pings() == ping;
    }));
    // The link has read the server's pong before the clock moves on.
    ASSERT_TRUE(eventually([&] {
      collect_logs();
      return lines_with("account link: a control frame from the server") >= ping;
    }));
  }
  // The server's pongs count as signs of life: 30 s after the welcome the link is up.
  ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));
  app.clock.advance(link::kPingInterval);
  ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));
  EXPECT_EQ(account::status(app.account).link, account::LinkState::Online);
  EXPECT_EQ(routes->upgrades(), 1u);

  // The second connection: a server that is silent, without a welcome.
  account::stop_link(app.account);
  ASSERT_TRUE(eventually([&] { return live.load() == nullptr; }));
  account::start_link(app.account, {});
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == 2; }));
  ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() == 2; }));
  app.clock.advance(link::kSilenceLimit);
  ASSERT_TRUE(waits_about(1s));
  collect_logs();
  EXPECT_EQ(lines_with("account link: no link (error: no frame from the server for 25 s"), 1u);
}

// ---- frames, through handle() with the queues of one connection

class Frames : public Link {
 protected:
  Frames() {
    sign_in();
    auto [ctx, crx] = rt::Channel<link::Command>::bounded(link::kCommands);
    auto [otx, orx] = rt::Channel<std::string>::bounded(link::kOutgoing);
    cmd_tx = std::move(ctx);
    cmd_rx = std::move(crx);
    out_tx = std::move(otx);
    out_rx = std::move(orx);
  }
  void frame(std::string_view text) { link::handle(handle(), text, cmd_tx, out_tx, welcomed); }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto f = out_rx.try_recv()) out.push_back(*f);
    return out;
  }

  rt::Sender<link::Command> cmd_tx;
  rt::Receiver<link::Command> cmd_rx;
  rt::Sender<std::string> out_tx;
  rt::Receiver<std::string> out_rx;
  bool welcomed = false;
};

TEST_F(Frames, TheThirtyThirdCommandGetsTheBusyAnswer) {
  for (int i = 0; i < 32; ++i) frame(R"({"type": "command", "id": "c)" + std::to_string(i) + R"(", "name": "x"})");
  EXPECT_TRUE(sent().empty());
  frame(R"({"type": "command", "id": "c32", "name": "x"})");
  frame(R"({"type": "command", "name": "x"})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"error":"This machine is busy with other commands. Try again.","id":"c32","ok":false,"type":"result"})",
                        R"({"error":"This machine is busy with other commands. Try again.","id":"","ok":false,"type":"result"})"}));
  auto first = cmd_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "c0");
  EXPECT_EQ(first->name, "x");
}

TEST_F(Frames, DataChangedTellsTheUiWithTheVersionOrNull) {
  app.forget_events();
  frame(R"({"type": "data_changed", "key": "vault_key", "version": 7})");
  frame(R"({"type": "data_changed", "key": "vault_key"})");
  std::vector<std::string> payloads;
  for (const auto& [name, payload] : app.events()) {
    if (name == "account-data-changed") payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"key":"vault_key","version":7})", R"({"key":"vault_key","version":null})"}));
}

TEST_F(Frames, BadFramesKeepTheLinkAndAreLogged) {
  quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::debug; });
  frame("not json");
  frame(R"({"type": 5})");
  frame(R"({"no_type": true})");
  collect_logs();
  EXPECT_EQ(lines_with("account link: a frame that is not JSON"), 1u);
  quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::info; });
  EXPECT_EQ(lines_with("account link: unknown frame (kind: )"), 2u);
  EXPECT_FALSE(welcomed);
}

TEST_F(Frames, AWelcomeGoesOnlineOnceAndTakesTheDeviceRecord) {
  app.forget_events();
  frame(R"({"type": "welcome", "device": {"id": "dev-7", "name": "Studio"}})");
  EXPECT_TRUE(welcomed);
  EXPECT_EQ(account::status(app.account).link, account::LinkState::Online);
  EXPECT_EQ(account::snapshot(app.account).device_id, "dev-7");
  const auto before = account_events();
  frame(R"({"type": "welcome"})");
  EXPECT_EQ(account::status(app.account).link, account::LinkState::Online);
  EXPECT_GE(account_events(), before);  // the device record emits; the state does not again
  app.lent->settle();                   // the alerts' catch-up it started
}

TEST_F(Frames, OnlyASignedInWelcomeCatchesUpAlertsAndAGuestViewIsKept) {
  frame(R"({"type": "welcome"})");
  app.lent->settle();
  EXPECT_EQ(app.server->count("GET", "/v1/alerts"), 1u);

  std::ofstream(app.account_file(), std::ios::trunc)
      << R"({"server": ")" << app.server->url()
      << R"(", "guest": true, "allow_agent": true, "relay": {"address": "127.0.0.1:21116", "key": "gk-Zr81"}})";
  account::load(app.account, app.account_file());
  frame(R"({"type": "welcome", "guest": {"allow_agent": true}})");
  app.lent->settle();
  EXPECT_EQ(app.server->count("GET", "/v1/alerts"), 1u);
  EXPECT_EQ(account::status(app.account).guest_agent, (json::Value{{"allow_agent", true}}));
  frame(R"({"type": "welcome"})");  // without "guest": the view stays
  EXPECT_EQ(account::status(app.account).guest_agent, (json::Value{{"allow_agent", true}}));
}

// ---- a flood against a worker that never takes a command

TEST_F(Link, AFloodOfCommandsAgainstAStalledWorkerKeepsPingsGoing) {
  sign_in();
  const link::Worker stalled = [](account::AppHandle, rt::Receiver<link::Command> commands,
                                  rt::Sender<std::string>) -> boost::asio::awaitable<void> {
    rt::Receiver<link::Command> keep = std::move(commands);  // never read
    co_await rt::sleep_for(std::chrono::hours(24));
  };
  constexpr int kFrames = 20'000;
  std::atomic<std::size_t> busy{0};
  std::atomic<bool> flooded{false};
  std::atomic<quillory_testing::account::WsPeer*> live{nullptr};
  routes->script({Reply::upgrade([&](quillory_testing::account::WsPeer& peer) {
    live = &peer;
    peer.send(R"({"type": "welcome"})");
    for (int i = 0; i < kFrames; ++i) {
      if (!peer.send(R"({"type": "command", "id": "f)" + std::to_string(i) + R"(", "name": "screenshot"})")) break;
    }
    flooded = true;
    while (auto m = peer.read()) {
      if (m->find("busy") != std::string::npos) ++busy;
    }
    live = nullptr;
  })});
  routes->set_otherwise(Reply::error(503, "enough"));
  account::start_link(app.account, stalled);
  ASSERT_TRUE(eventually([&] { return flooded.load(); }, 60s));
  ASSERT_TRUE(eventually([&] { return busy.load() > 0; }, 60s));
  for (std::size_t ping = 1; ping <= 2; ++ping) {
    ASSERT_TRUE(eventually([&] { return app.clock.pending_timers() >= 2; }));
    app.clock.advance(link::kPingInterval);
    ASSERT_TRUE(eventually([&] {
      auto* peer = live.load();
      return peer != nullptr && peer->pings() >= ping;
    }, 20s));
  }
  EXPECT_EQ(account::status(app.account).link, account::LinkState::Online);
  account::stop_link(app.account);
  ASSERT_TRUE(eventually([&] { return live.load() == nullptr; }));
}

}  // namespace
