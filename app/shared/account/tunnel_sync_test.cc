// The tunnel list sync and the UI's tunnel commands against the account
// double, in private mount and network namespaces (no service socket here).
#include "app/shared/account/tunnel_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "app/shared/account/tunnels_test_support.h"
#include "app/shared/i18n/i18n.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/tunnel_routes.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/mountns.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace {

namespace account = quillory::account;
namespace tunnels = quillory::account::tunnels;
using namespace quillory_base::short_names;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;
using tunnels::Local;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

class TunnelSync : public testing::Test {
 protected:
  void SetUp() override {
    // The namespaces first: the app's threads are made in them.
    ASSERT_TRUE(quillory_testing::enter_private_mountns());
    ASSERT_TRUE(quillory_testing::mount_tmpfs("/run"));
    app.emplace();
    tunnels::internal::reset(app->account);
    routes = tunnels::test::sign_in(*app);
  }
  void TearDown() override {
    if (app) tunnels::internal::reset(app->account);
    app.reset();
  }

  template <class A>
  auto run(A awaitable) {
    return app->runtime->block_on(std::move(awaitable));
  }
  std::vector<Local> records() {
    return tunnels::with_state(app->account, [](const tunnels::TunnelState& st) { return st.tunnels; });
  }
  void set_records(std::vector<Local> r) {
    tunnels::with_state(app->account, [&](tunnels::TunnelState& st) { st.tunnels = std::move(r); });
  }
  void list_server(json::Value tunnels_list) {
    auto l = routes->listing();
    l["tunnels"] = std::move(tunnels_list);
    routes->set_listing(l);
  }
  std::size_t requests() const { return app->server->requests().size(); }

  std::optional<AccountApp> app;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes;
};

TEST_F(TunnelSync, TheListObjectCarriesLocalTargetsSocketAndService) {
  list_server({{{"id", "a"}, {"this_device", true}, {"enabled", false}, {"target", "http://evil:1"}},
               {{"id", "b"}, {"this_device", false}, {"detached", false}}});
  set_records({{"a", "nas.local", 8123, false, true, "u1"}});
  auto list = run(tunnels::sync(app->account, app->state));
  ASSERT_TRUE(list) << list.error().detail;
  EXPECT_EQ((*list)["available"], true);
  EXPECT_EQ((*list)["domain"], "tunnels.example");
  EXPECT_EQ((*list)["max"], 8);
  EXPECT_EQ((*list)["usage"]["cap_bytes"], 1000000);
  EXPECT_EQ((*list)["tunnels"][0]["target"], "http://nas.local:8123") << "a disabled record still shows its target";
  EXPECT_EQ((*list)["tunnels"][1]["target"], nullptr);
  EXPECT_EQ((*list)["socket"], "off") << "the record went off with the server's enabled";
  EXPECT_EQ((*list)["service"], (json::Value{{"available", false}, {"on", false}, {"online", false}}));
  EXPECT_EQ(records(), (std::vector<Local>{{"a", "nas.local", 8123, false, false, "u1"}}));
}

TEST_F(TunnelSync, MaxIsEightUnlessANonNegativeInteger) {
  for (json::Value max : {json::Value(), json::Value(-1), json::Value(2.5), json::Value("3")}) {
    auto l = routes->listing();
    if (max.is_null()) {
      l.erase("max_per_device");
    } else {
      l["max_per_device"] = max;
    }
    routes->set_listing(l);
    auto list = run(tunnels::sync(app->account, app->state));
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["max"], 8) << max.dump();
  }
  auto l = routes->listing();
  l["max_per_device"] = 3;
  routes->set_listing(l);
  EXPECT_EQ((*run(tunnels::sync(app->account, app->state)))["max"], 3);
}

TEST_F(TunnelSync, AnAnswerWithoutAvailableMarksTheServerAsHavingNone) {
  routes->set_listing({{"tunnels", json::Value::array()}});
  auto list = run(tunnels::sync(app->account, app->state));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["available"], false);
  EXPECT_EQ((*list)["domain"], nullptr);
  EXPECT_TRUE(tunnels::with_state(app->account, [](const tunnels::TunnelState& st) { return st.unavailable; }));
}

TEST_F(TunnelSync, AGoneTunnelDropsItsRecordAndAnUnchangedListWritesNothing) {
  list_server({{{"id", "a"}, {"this_device", true}, {"enabled", true}}});
  set_records({{"a", "h", 80, false, true, "u1"}, {"gone", "h", 81, false, true, "u1"}, {"x", "h", 82, false, true, "u9"}});
  ASSERT_TRUE(run(tunnels::sync(app->account, app->state)));
  EXPECT_EQ(records(), (std::vector<Local>{{"a", "h", 80, false, true, "u1"}, {"x", "h", 82, false, true, "u9"}}));
  EXPECT_EQ(tunnels::load_file(tunnels::file_path()).tunnels, records());
  std::filesystem::remove(tunnels::file_path());
  ASSERT_TRUE(run(tunnels::sync(app->account, app->state)));
  EXPECT_FALSE(std::filesystem::exists(tunnels::file_path()));
}

TEST_F(TunnelSync, AFailedListChangesNothing) {
  set_records({{"a", "h", 80, false, true, "u1"}});
  routes->set_reply("GET", Reply::error(500, "down"));
  auto list = run(tunnels::sync(app->account, app->state));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().status, 500);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_FALSE(
      tunnels::with_state(app->account, [](const tunnels::TunnelState& st) { return st.socket_task.has_value(); }));
}

TEST_F(TunnelSync, ABadTargetIsRefusedBeforeAnythingIsSent) {
  const auto before = requests();
  auto added = run(tunnels::tunnel_add(app->account, app->state, "NAS", "ftp://nas", false, std::nullopt));
  auto edited = run(tunnels::tunnel_edit(app->account, app->state, kId, "NAS", "h:", false, std::nullopt));
  for (const auto* got : {&added, &edited}) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().to_json(),
              (json::Value{{"status", 422}, {"detail", quillory::i18n::t("tunnel.badTarget")}, {"error", "bad_target"}}));
  }
  EXPECT_EQ(requests(), before);
  EXPECT_TRUE(records().empty());
}

TEST_F(TunnelSync, AddSendsLabelHostHeaderAndNameButNeverTheTarget) {
  struct Case {
    const char* target;
    bool rewrite;
    std::optional<std::string> name;
    json::Value body;
  } cases[] = {
      {"nas.local:8123", false, "  ", {{"label", "MyNAS"}, {"host_header", nullptr}}},
      {"nas.local:8123", true, std::nullopt, {{"label", "MyNAS"}, {"host_header", "nas.local:8123"}}},
      {"[fe80::1]:8443", true, " Home-NAS ", {{"label", "MyNAS"}, {"host_header", "[fe80::1]:8443"}, {"name", "home-nas"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto list = run(tunnels::tunnel_add(app->account, app->state, " My\tNAS ", c.target, c.rewrite, c.name));
    ASSERT_TRUE(list) << list.error().detail;
    EXPECT_EQ(routes->bodies("POST").back(), c.body);
  }
  const auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], (Local{"00000000-0000-4000-8000-000000000003", "fe80::1", 8443, false, true, "u1"}));
  auto list = run(tunnels::tunnels_list(app->account, app->state));
  EXPECT_EQ((*list)["tunnels"][2]["target"], "http://[fe80::1]:8443");
}

TEST_F(TunnelSync, APostAnsweredWithoutATunnelIdIsTheNoTunnelError) {
  routes->set_reply("POST", Reply::json({{"tunnel", {{"id", 7}}}}));
  auto added = run(tunnels::tunnel_add(app->account, app->state, "NAS", "3000", false, std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_json(), account::CmdError::local(std::string(tunnels::kNoTunnelText)).to_json());
  EXPECT_TRUE(records().empty());
}

TEST_F(TunnelSync, EditingAnUnknownIdMakesADisabledRecordAndAKnownOneKeepsItsSwitch) {
  list_server({{{"id", kId}, {"this_device", false}, {"detached", true}},
               {{"id", "known"}, {"this_device", false}, {"detached", true}}});
  set_records({{"known", "old", 1, false, true, "u1"}});
  ASSERT_TRUE(run(tunnels::tunnel_edit(app->account, app->state, kId, "A", "https://a.local", false, std::nullopt)));
  ASSERT_TRUE(run(tunnels::tunnel_edit(app->account, app->state, "known", "B", "b.local:9", true, std::nullopt)));
  EXPECT_EQ(records(), (std::vector<Local>{{"known", "b.local", 9, false, true, "u1"},
                                           {kId, "a.local", 443, true, false, "u1"}}));
  EXPECT_EQ(routes->bodies("PATCH").size(), 2u);
}

TEST_F(TunnelSync, ATunnelIdEntersThePathAsOneSegment) {
  (void)run(tunnels::tunnel_remove(app->account, app->state, "a/../b?c"));
  (void)run(tunnels::tunnel_log(app->account, kId));
  bool encoded = false;
  bool uuid = false;
  for (const auto& r : app->server->requests()) {
    encoded |= r.target == "/v1/tunnels/a%2F..%2Fb%3Fc";
    uuid |= r.target == std::string("/v1/tunnels/") + kId + "/log";
  }
  EXPECT_TRUE(encoded);
  EXPECT_TRUE(uuid);
}

TEST_F(TunnelSync, RemovingGoesLocallyFirstAndA404StillSucceeds) {
  set_records({{kId, "h", 80, false, true, "u1"}});
  auto removed = run(tunnels::tunnel_remove(app->account, app->state, kId));  // the server does not know it: 404
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_TRUE(records().empty());

  set_records({{kId, "h", 80, false, true, "u1"}});
  routes->set_reply("DELETE", Reply::error(503, "later"));
  auto refused = run(tunnels::tunnel_remove(app->account, app->state, kId));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_TRUE(records().empty()) << "removed before the request";
}

TEST_F(TunnelSync, DisablingPrecedesTheRequestAndSurvivesItsRefusal) {
  set_records({{kId, "h", 80, false, true, "u1"}});
  routes->set_reply("PATCH", Reply::error(500, "no"));
  auto got = run(tunnels::tunnel_set_enabled(app->account, app->state, kId, false));
  ASSERT_FALSE(got);
  EXPECT_FALSE(records()[0].enabled);
  EXPECT_FALSE(tunnels::load_file(tunnels::file_path()).tunnels[0].enabled);
  EXPECT_EQ(routes->bodies("PATCH").back(), (json::Value{{"enabled", false}}));

  // On changes nothing here: the server's answer decides through the sync.
  routes->set_reply("PATCH", std::nullopt);
  list_server({{{"id", kId}, {"this_device", true}, {"enabled", false}}});
  ASSERT_TRUE(run(tunnels::tunnel_set_enabled(app->account, app->state, kId, true)));
  EXPECT_TRUE(records()[0].enabled);
}

// While the service carries the tunnels, a change that would give it more
// targets than it takes is refused before anything is sent; with the flag
// off, or below the limit, the change goes to the server.
TEST_F(TunnelSync, TheServiceLimitRefusesOneTargetTooManyBeforeAnyRequest) {
  const std::string disabled = "00000000-0000-4000-8000-0000000000ff";
  auto records_of = [&](std::size_t enabled) {
    std::vector<Local> r;
    for (std::size_t i = 0; i < enabled; ++i) {
      r.push_back({"00000000-0000-4000-8000-0000000000a" + std::to_string(i), "h", 80, false, true, "u1"});
    }
    r.push_back({disabled, "h", 81, false, false, "u1"});
    r.push_back({"theirs", "h", 82, false, true, "u2"});  // another user's: never counted
    return r;
  };
  const std::size_t limit = quillory_desktop_helper::protocol::kMaxTunnelTargets;
  struct Case {
    std::string name;
    bool service;
    std::size_t enabled;
    std::function<tunnels::Outcome()> change;
    std::string method;  // of the request the change makes
    bool refused;
  };
  const std::vector<Case> cases = {
      {"add at the limit", true, limit,
       [&] { return run(tunnels::tunnel_add(app->account, app->state, "N", "n.local:1", false, std::nullopt)); },
       "POST", true},
      {"enable at the limit", true, limit,
       [&] { return run(tunnels::tunnel_set_enabled(app->account, app->state, disabled, true)); }, "PATCH", true},
      {"add below the limit", true, limit - 1,
       [&] { return run(tunnels::tunnel_add(app->account, app->state, "N", "n.local:1", false, std::nullopt)); },
       "POST", false},
      {"enable below the limit", true, limit - 1,
       [&] { return run(tunnels::tunnel_set_enabled(app->account, app->state, disabled, true)); }, "PATCH", false},
      {"enable an enabled one at the limit", true, limit,
       [&] {
         return run(tunnels::tunnel_set_enabled(app->account, app->state, "00000000-0000-4000-8000-0000000000a0",
                                                true));
       },
       "PATCH", false},
      {"disable at the limit", true, limit,
       [&] {
         return run(tunnels::tunnel_set_enabled(app->account, app->state, "00000000-0000-4000-8000-0000000000a0",
                                                false));
       },
       "PATCH", false},
      {"add with the flag off", false, limit,
       [&] { return run(tunnels::tunnel_add(app->account, app->state, "N", "n.local:1", false, std::nullopt)); },
       "POST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value listed = json::Value::array();
    for (const auto& r : records_of(c.enabled)) {
      listed.push_back(
          {{"id", r.id}, {"this_device", r.user == "u1"}, {"enabled", r.enabled}, {"detached", true}});
    }
    list_server(listed);
    tunnels::with_state(app->account, [&](tunnels::TunnelState& st) {
      st.tunnels = records_of(c.enabled);
      st.service = c.service;
    });
    const auto before = routes->bodies(c.method).size();
    auto got = c.change();
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, 409);
      EXPECT_EQ(got.error().error, std::optional<std::string>("service_full"));
      EXPECT_EQ(got.error().detail, tunnels::service_full_text());
      EXPECT_NE(got.error().detail.find(" at most 8 tunnels "), std::string::npos) << got.error().detail;
      EXPECT_EQ(routes->bodies(c.method).size(), before);
      EXPECT_EQ(records(), records_of(c.enabled));
    } else {
      EXPECT_TRUE(got) << got.error().detail;
      EXPECT_EQ(routes->bodies(c.method).size(), before + 1);
    }
  }
}

TEST_F(TunnelSync, TheServiceIsHandedTheFirstTargetsItTakes) {
  std::vector<quillory_desktop_helper::protocol::TunnelTarget> all;
  for (std::uint16_t port = 1; port <= 11; ++port)
    all.push_back({"id" + std::to_string(port), "h", port, false});
  const auto taken = tunnels::for_service(all);
  EXPECT_EQ(taken,
            (std::vector<quillory_desktop_helper::protocol::TunnelTarget>(all.begin(), all.begin() + 8)));
  all.resize(3);
  EXPECT_EQ(tunnels::for_service(all), all);
}

TEST_F(TunnelSync, TheLogIsTheServersAnswer) {
  auto log = run(tunnels::tunnel_log(app->account, kId));
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["requests"][0]["app"], kId);
  routes->set_reply("LOG", Reply::error(404, "no such tunnel"));
  EXPECT_EQ(run(tunnels::tunnel_log(app->account, kId)).error().status, 404);
}

TEST_F(TunnelSync, SyncLaterAsksOnlyForAUserWithRecordsHere) {
  set_records({{"a", "h", 80, false, true, "someone-else"}});
  tunnels::sync_later(app->account);
  app->lent->settle();
  EXPECT_EQ(app->server->count("GET", "/v1/tunnels"), 0u);

  set_records({{"a", "h", 80, false, false, "u1"}});
  app->forget_events();
  tunnels::sync_later(app->account);
  app->lent->settle();
  EXPECT_EQ(app->server->count("GET", "/v1/tunnels"), 1u);
  EXPECT_EQ(app->event_names(), std::vector<std::string>{"tunnels-changed"});

  auto logs = quillory_testing::capture_logs("quillory_app::account::tunnels");
  routes->set_reply("GET", Reply::error(500, "down"));
  set_records({{"a", "h", 80, false, false, "u1"}});  // the last sync dropped it
  app->forget_events();
  tunnels::sync_later(app->account);
  app->lent->settle();
  EXPECT_TRUE(app->event_names().empty());
  bool logged = false;
  for (const auto& l : logs->take()) logged |= l.find("tunnels: no list from the server (error: down)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TunnelSync, TheServiceSwitchNeedsTheServiceSocket) {
  tunnels::with_state(app->account, [this](tunnels::TunnelState& st) { tunnels::save_state(app->account, st); });
  const auto before = tunnels::load_file(tunnels::file_path());
  auto got = run(tunnels::tunnels_service_set(app->account, app->state, true));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, quillory::i18n::t("tunnel.noService"));
  EXPECT_EQ(tunnels::load_file(tunnels::file_path()), before);
}

}  // namespace
QUILLORY_GCC12_COROUTINE_FRAMES_END
