// Local tunnel targets, tunnels.json and the tunnel state, with the account
// state of a signed-in user and the account double behind the socket task.
#include "app/shared/account/tunnels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/shared/account/tunnels_test_support.h"
#include "app/shared/i18n/i18n.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/tunnel_routes.h"
#include "testing/eventually.h"
#include "testing/files.h"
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
using quillory_testing::slurp;
using tunnels::Local;
using tunnels::Target;

std::string bad() { return std::string(quillory::i18n::t("tunnel.badTarget")); }

TEST(TunnelTarget, ParsesWhatUsersType) {
  const std::string host253 = std::string(249, 'a') + ".com";
  const std::string host254 = std::string(250, 'a') + ".com";
  struct Case {
    std::string in;
    std::optional<Target> want;
  } cases[] = {
      {"3000", Target{"localhost", 3000, false}},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"+3000", std::nullopt},
      {"  nas.local:8123  ", Target{"nas.local", 8123, false}},
      {"HTTPS://192.168.1.2/admin?x=1#top", Target{"192.168.1.2", 443, true}},
      {"http://Router.LAN", Target{"router.lan", 80, false}},
      {"https://h:8443/x", Target{"h", 8443, true}},
      {"ftp://h:21", std::nullopt},
      {"h://x", std::nullopt},
      {"user@h:80", std::nullopt},
      {"/path", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:+80", Target{"h", 80, false}},
      {"h:0", std::nullopt},
      {"h:70000", std::nullopt},
      {"[fe80::1]:8443", Target{"fe80::1", 8443, false}},
      {"https://[::1]", Target{"::1", 443, true}},
      {"[fe80::1]x", std::nullopt},
      {"[fe80::1]:", std::nullopt},
      {"[fe80::1", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {std::string("[::\0x]:80", 9), std::nullopt},
      {std::string("::\0[]:99", 8), std::nullopt},
      {"[::ffff:10.0.0.1]:80", Target{"::ffff:10.0.0.1", 80, false}},
      {"::1", std::nullopt},
      {"fe80::1:8080", Target{"fe80::1", 8080, false}},
      {"[nas]:80", Target{"nas", 80, false}},
      {"NAS.Example.COM:81", Target{"nas.example.com", 81, false}},
      {"a b:80", std::nullopt},
      {"*:80", std::nullopt},
      {"caf\xc3\xa9.local:80", std::nullopt},
      {"my_host:80", Target{"my_host", 80, false}},
      {host253, Target{host253, 80, false}},
      {host254, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Target::parse(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << got->url();
      EXPECT_EQ(got.error(), bad());
    }
  }
}

TEST(TunnelTarget, UrlAndHostHeaderBracketIpv6AndAlwaysNameThePort) {
  const Target v6{"fe80::1", 8443, false};
  EXPECT_EQ(v6.url(), "http://[fe80::1]:8443");
  EXPECT_EQ(tunnels::host_header(v6, true), "[fe80::1]:8443");
  EXPECT_EQ(tunnels::host_header(v6, false), std::nullopt);
  const Target tls{"10.0.0.5", 443, true};
  EXPECT_EQ(tls.url(), "https://10.0.0.5:443");
  EXPECT_EQ(tunnels::host_header(tls, true), "10.0.0.5:443");
  // A target's URL reads back as the same target.
  for (const Target& t : {v6, tls, Target{"localhost", 80, false}}) EXPECT_EQ(Target::parse(t.url()), t);
}

TEST(TunnelLabel, ControlCharactersGoAndEightyCharactersStay) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  My\tNAS\r\n ", "MyNAS"},
      {"a\xc2\x85" "b\xc2\x9f" "c", "abc"},  // C1 controls
      {"   ", ""},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "\xc3\xa9\xc3\xa9", std::string(79, 'x') + "\xc3\xa9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(tunnels::clean_label(c.in), c.want) << c.in;
}

TEST(TunnelName, TrimmedLowerCaseOrNone) {
  EXPECT_EQ(tunnels::chosen_name(std::nullopt), std::nullopt);
  EXPECT_EQ(tunnels::chosen_name("   "), std::nullopt);
  EXPECT_EQ(tunnels::chosen_name("  My-NAS "), "my-nas");
  EXPECT_EQ(tunnels::chosen_name("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // only ASCII letters change
}

TEST(TunnelReconcile, TheServersListDecidesForTheUsersRecords) {
  const std::vector<json::Value> server = {
      {{"id", "mine"}, {"this_device", true}, {"enabled", false}},
      {{"id", "on"}, {"this_device", true}, {"enabled", true}},
      {{"id", "away"}, {"this_device", false}, {"detached", true}},
      {{"id", "other-device"}, {"this_device", false}, {"detached", false}},
      {{"id", "no-flags"}},
  };
  struct Case {
    const char* name;
    Local record;
    std::string user;
    std::vector<json::Value> list;
    bool kept;
    Local after;
  } cases[] = {
      {"another user's record stays", {"x", "h", 1, false, true, "u2"}, "u1", {}, true, {"x", "h", 1, false, true, "u2"}},
      {"no user: ownerless stays", {"x", "h", 1, false, true, ""}, "", {}, true, {"x", "h", 1, false, true, ""}},
      {"no user: any record stays", {"x", "h", 1, false, true, "u2"}, "", {}, true, {"x", "h", 1, false, true, "u2"}},
      {"empty list drops the user's", {"x", "h", 1, false, true, "u1"}, "u1", {}, false, {}},
      {"empty list drops ownerless", {"x", "h", 1, false, true, ""}, "u1", {}, false, {}},
      {"this device: user and enabled", {"mine", "h", 1, false, true, ""}, "u1", server, true,
       {"mine", "h", 1, false, false, "u1"}},
      {"this device: enabled again", {"on", "h", 1, false, false, "u1"}, "u1", server, true,
       {"on", "h", 1, false, true, "u1"}},
      {"detached stays", {"away", "h", 1, false, true, "u1"}, "u1", server, true, {"away", "h", 1, false, true, "u1"}},
      {"another device's goes", {"other-device", "h", 1, false, true, "u1"}, "u1", server, false, {}},
      {"without flags goes", {"no-flags", "h", 1, false, true, "u1"}, "u1", server, false, {}},
      {"unknown id goes", {"gone", "h", 1, false, true, "u1"}, "u1", server, false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Local r = c.record;
    EXPECT_EQ(tunnels::reconcile(r, c.user, c.list), c.kept);
    if (c.kept) EXPECT_EQ(r, c.after);
  }
}

TEST(TunnelsFile, WrittenInItsOrderOwnerOnlyAndReadBack) {
  quillory_testing::TempDir dir;
  const auto path = dir.path() / "cfg" / "tunnels.json";
  const std::vector<Local> records = {{"id-1", "nas.local", 8123, false, true, "u1"},
                                      {"id-2", "::1", 443, true, false, ""}};
  ASSERT_TRUE(tunnels::save(path, records, true));
  EXPECT_EQ(slurp(path),
            "{\n  \"tunnels\": [\n    {\n      \"id\": \"id-1\",\n      \"host\": \"nas.local\",\n      \"port\": 8123,\n"
            "      \"tls\": false,\n      \"enabled\": true,\n      \"user\": \"u1\"\n    },\n    {\n      \"id\": \"id-2\",\n"
            "      \"host\": \"::1\",\n      \"port\": 443,\n      \"tls\": true,\n      \"enabled\": false\n    }\n  ],\n"
            "  \"service\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tunnels::load_file(path), (tunnels::FileData{records, true}));

  ASSERT_TRUE(tunnels::save(path, {}, false));
  EXPECT_EQ(slurp(path), "{\n  \"tunnels\": [],\n  \"service\": false\n}");
}

TEST(TunnelsFile, ReadsLenientlyAndEveryFaultAsEmpty) {
  quillory_testing::TempDir dir;
  const auto path = dir.path() / "tunnels.json";
  struct Case {
    const char* content;
    tunnels::FileData want;
  } cases[] = {
      {R"({"tunnels": [{"id": "a", "host": "h", "port": 0, "extra": 1}], "more": true})",
       {{{"a", "h", 0, false, true, ""}}, false}},
      {R"({"service": true})", {{}, true}},
      {R"({"tunnels": [{"id": "a", "host": "h"}], "service": true})", {}},
      {R"({"tunnels": [{"id": "a", "host": "h", "port": 65536}]})", {}},
      {R"({"tunnels": [{"id": "a", "host": "h", "port": "80"}]})", {}},
      {R"({"tunnels": [{"host": "h", "port": 80}]})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(tunnels::load_file(path), c.want);
  }
  EXPECT_EQ(tunnels::load_file(dir.path() / "missing.json"), tunnels::FileData{});
}

class TunnelState : public testing::Test {
 protected:
  void SetUp() override {
    tunnels::internal::reset(app.account);
    routes = tunnels::test::sign_in(app);
  }
  void TearDown() override { tunnels::internal::reset(app.account); }

  void write_records(const std::vector<Local>& records, bool service = false) {
    ASSERT_TRUE(tunnels::save(tunnels::file_path(), records, service));
  }
  std::size_t changes() {
    std::size_t n = 0;
    for (const auto& name : app.event_names()) n += name == "tunnels-changed" ? 1 : 0;
    return n;
  }
  bool socket_task() {
    return tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.socket_task.has_value(); });
  }
  tunnels::SocketState socket() {
    return tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.socket; });
  }

  AccountApp app;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes;
};

quillory_proto::tunnel::TargetId id_bytes(std::uint8_t last) {
  quillory_proto::tunnel::TargetId id{};
  id[0] = 0xAB;
  id[15] = last;
  return id;
}

TEST_F(TunnelState, TargetOfWantsAnEnabledExactIdWhereSharedTargetTakesAny) {
  const std::string one = tunnels::uuid_text(id_bytes(1));
  ASSERT_EQ(one, "ab000000-0000-0000-0000-000000000001");
  const std::string two = tunnels::uuid_text(id_bytes(2));
  std::string upper_three = tunnels::uuid_text(id_bytes(3));
  for (char& c : upper_three) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_records({{one, "a.local", 81, false, true, "u1"},
                 {two, "b.local", 82, true, false, ""},
                 {upper_three, "c.local", 83, false, true, "u1"},
                 {tunnels::uuid_text(id_bytes(4)), "d.local", 84, false, true, "u2"}});
  EXPECT_EQ(tunnels::target_of(app.account, id_bytes(1)), (Target{"a.local", 81, false}));
  EXPECT_EQ(tunnels::target_of(app.account, id_bytes(2)), std::nullopt) << "disabled";
  EXPECT_EQ(tunnels::shared_target(app.account, two), (Target{"b.local", 82, true}));
  EXPECT_EQ(tunnels::target_of(app.account, id_bytes(3)), std::nullopt) << "stored in upper case";
  EXPECT_EQ(tunnels::shared_target(app.account, tunnels::uuid_text(id_bytes(3))), (Target{"c.local", 83, false}));
  EXPECT_EQ(tunnels::target_of(app.account, id_bytes(4)), std::nullopt) << "another user's";
  EXPECT_EQ(tunnels::shared_target(app.account, tunnels::uuid_text(id_bytes(4))), std::nullopt);
  EXPECT_TRUE(tunnels::shares_any(app.account));

  app.set_account("");  // signed out
  EXPECT_EQ(tunnels::target_of(app.account, id_bytes(1)), std::nullopt);
  EXPECT_EQ(tunnels::shared_target(app.account, two), std::nullopt);
  EXPECT_FALSE(tunnels::shares_any(app.account));
}

TEST_F(TunnelState, TheFileIsReadOnceAndAMissingPortEmptiesIt) {
  std::ofstream(tunnels::file_path(), std::ios::trunc)
      << R"({"tunnels": [{"id": "a", "host": "h", "port": 80}, {"id": "b", "host": "h"}], "service": false})";
  EXPECT_TRUE(tunnels::with_state(app.account, [](tunnels::TunnelState& st) { return st.tunnels.empty(); }));
  tunnels::with_state(app.account, [this](tunnels::TunnelState& st) { tunnels::save_state(app.account, st); });
  EXPECT_EQ(slurp(tunnels::file_path()), "{\n  \"tunnels\": [],\n  \"service\": false\n}");
  // Later changes of the file are not read again.
  write_records({{"a", "h", 80, false, true, ""}});
  EXPECT_TRUE(tunnels::with_state(app.account, [](tunnels::TunnelState& st) { return st.tunnels.empty(); }));
}

TEST_F(TunnelState, EnsureSocketStartsOneTaskForAnEnabledRecordAndStopsItOtherwise) {
  routes->script(std::vector<Reply>(20, Reply::error(500, "busy")));
  write_records({{"t1", "h", 80, false, true, "u1"}});
  tunnels::ensure_socket(app.account);
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == 1 && app.clock.pending_timers() == 1; }));
  tunnels::ensure_socket(app.account);
  EXPECT_TRUE(socket_task());
  EXPECT_EQ(socket(), tunnels::SocketState::Connecting);
  EXPECT_EQ(routes->upgrades(), 1u) << "never a second task";

  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"guest mode", [&] { app.set_account(R"("guest": true)"); }},
      {"unavailable",
       [&] { tunnels::with_state(app.account, [](tunnels::TunnelState& st) { st.unavailable = true; }); }},
      {"disabled records only",
       [&] { tunnels::with_state(app.account, [](tunnels::TunnelState& st) { st.tunnels[0].enabled = false; }); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.set_signed_in(tunnels::test::kSignedInUser);
    tunnels::with_state(app.account, [](tunnels::TunnelState& st) {
      st.unavailable = false;
      st.tunnels[0].enabled = true;
    });
    tunnels::ensure_socket(app.account);
    ASSERT_TRUE(socket_task());
    ASSERT_TRUE(eventually([&] { return socket() == tunnels::SocketState::Connecting; }));
    c.make();
    app.forget_events();
    tunnels::ensure_socket(app.account);
    EXPECT_FALSE(socket_task());
    EXPECT_EQ(socket(), tunnels::SocketState::Off);
    EXPECT_EQ(changes(), 1u);
  }
}

TEST_F(TunnelState, TheStateGoesWithTheLentApp) {
  routes->script(std::vector<Reply>(20, Reply::error(500, "busy")));
  write_records({{"t1", "h", 80, false, true, "u1"}});
  tunnels::ensure_socket(app.account);
  ASSERT_TRUE(eventually([&] { return routes->upgrades() == 1; }));
  tunnels::with_state(app.account, [](tunnels::TunnelState& st) { st.unavailable = true; });
  const auto unavailable = [this] {
    return tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.unavailable; });
  };
  ASSERT_TRUE(unavailable());

  // Taken back: each call reads the file for itself, nothing of the lending is left.
  app.lent.reset();
  EXPECT_FALSE(socket_task());
  EXPECT_FALSE(unavailable());
  EXPECT_EQ(tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.tunnels.size(); }), 1u);

  // Lent again: a state of its own.
  app.lent =
      app.account.attach({.state = &app.state, .executor = app.runtime->executor(), .clock = &app.clock});
  EXPECT_FALSE(unavailable());
  EXPECT_FALSE(socket_task());
  EXPECT_EQ(tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.tunnels.size(); }), 1u);
}

TEST_F(TunnelState, SetSocketEmitsOnChangeAndClearAlwaysLeavingTheFile) {
  write_records({{"t1", "h", 80, false, true, "u1"}}, true);
  const std::string before = slurp(tunnels::file_path());
  app.forget_events();
  tunnels::set_socket(app.account, tunnels::SocketState::Off);
  EXPECT_EQ(changes(), 0u);
  tunnels::set_socket(app.account, tunnels::SocketState::Online);
  tunnels::set_socket(app.account, tunnels::SocketState::Online);
  EXPECT_EQ(changes(), 1u);
  tunnels::with_state(app.account, [](tunnels::TunnelState& st) { st.unavailable = true; });
  tunnels::clear(app.account);
  EXPECT_EQ(changes(), 2u);
  tunnels::clear(app.account);
  EXPECT_EQ(changes(), 3u) << "also when no socket ran";
  EXPECT_EQ(socket(), tunnels::SocketState::Off);
  EXPECT_FALSE(tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.unavailable; }));
  EXPECT_EQ(tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.tunnels.size(); }), 1u);
  EXPECT_EQ(slurp(tunnels::file_path()), before);
}

TEST_F(TunnelState, AFullDiskKeepsTheOldFileAndWarns) {
  auto logs = quillory_testing::capture_logs("quillory_app::account::tunnels");
  ASSERT_TRUE(quillory_testing::enter_private_mountns());
  ASSERT_TRUE(quillory_testing::mount_tmpfs(app.config_dir(), 0700, 8192));
  write_records({{"t1", "h", 80, false, true, "u1"}});
  const std::string before = slurp(tunnels::file_path());
  tunnels::with_state(app.account, [this](tunnels::TunnelState& st) {
    for (int i = 0; i < 200; ++i) st.tunnels.push_back({"extra-" + std::to_string(i), "host.local", 80, false, true, "u1"});
    tunnels::save_state(app.account, st);
  });
  EXPECT_EQ(slurp(tunnels::file_path()), before);
  EXPECT_EQ(tunnels::with_state(app.account, [](const tunnels::TunnelState& st) { return st.tunnels.size(); }), 201u);
  bool warned = false;
  for (const auto& l : logs->take()) warned |= l.find("tunnels: cannot write tunnels.json") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
QUILLORY_GCC12_COROUTINE_FRAMES_END
