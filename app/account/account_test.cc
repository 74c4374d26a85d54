#include "app/account/account.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/state/state.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"
#include "testing/account/account_double.h"
#include "testing/account/relay_routes.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace api = quillory::account::api;
namespace json = quillory_base::json;
namespace rt = quillory_base::rt;
using quillory_testing::ScopedEnv;
using quillory_testing::TempDir;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

constexpr const char* kServerKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::trunc) << s; }
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AccountFile, LoadDecidesTheModes) {
  struct Case {
    const char* file;  // nullptr: no file
    bool signed_in, guest, may_go_online;
  } cases[] = {
      {nullptr, false, false, false},
      {"{}", false, false, false},
      {R"({"guest": true})", false, true, true},
      {R"({"token": "t"})", true, false, true},
      {R"({"token": "t", "guest": true})", true, false, true},
      {R"({"token": null, "guest": true, "extra": [1, 2]})", false, true, true},
      {R"({"guest": true, "guest": true})", false, false, false},                      // repeated key
      {R"({"guest": true, "relay": {"address": "r"}})", false, false, false},          // relay without key
      {R"({"guest": "yes"})", false, false, false},                                    // wrong type
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write(dir.path() / "account.json", c.file);
    account::load(dir.path() / "account.json");
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    EXPECT_EQ(account::is_signed_in(), c.signed_in);
    EXPECT_EQ(account::is_guest(), c.guest);
    EXPECT_EQ(account::may_go_online(), c.may_go_online);
    EXPECT_EQ(account::refuse_guest().has_value(), c.guest);
    EXPECT_EQ(account::credentials().has_value(), c.signed_in);
  }
}

TEST(AccountFile, SavedFormKeepsTheKeyOrderAndLeavesOutAbsentExtras) {
  TempDir dir;
  write(dir.path() / "account.json",
        R"({"guest": true, "relay": {"address": "a", "key": "k"}, "server": "s", "token": "t"})");
  account::load(dir.path() / "account.json");
  account::signed_out();
  EXPECT_EQ(read(dir.path() / "account.json"),
            "{\n  \"server\": \"s\",\n  \"token\": null,\n  \"user\": null,\n  \"device_id\": null,\n"
            "  \"allow_agent\": false,\n  \"allow_shell\": false,\n  \"relay\": null,\n  \"guest\": true\n}");
  EXPECT_TRUE(account::is_guest());
}

TEST(RelayAccess, ServerKeyBytes) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kServerKey, true},
      {std::string(" \t") + kServerKey + "\n", true},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", true},
      {std::string(kServerKey).substr(2), false},
      {std::string(kServerKey) + "00", false},
      {std::string(kServerKey).replace(10, 1, "g"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    account::RelayAccess r{"addr", "key", c.key};
    auto bytes = r.server_key_bytes();
    EXPECT_EQ(bytes.has_value(), c.ok) << c.key;
    if (bytes) {
      EXPECT_EQ((*bytes)[15], 0xff);
    }
  }
}

TEST(AccountApi, NormalizeServer) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  acc.example//", "https://acc.example"}, {"http://127.0.0.1:8/", "http://127.0.0.1:8"},
      {"///", ""},
      {"  ", ""},                                 {"HTTPS://x", "https://HTTPS://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::normalize_server(c.in), c.out) << c.in;
}

TEST(AccountApi, ParseAnswer) {
  EXPECT_EQ(api::parse_answer(204, "").value(), json::Value());
  EXPECT_EQ(api::parse_answer(200, "plain").value(), json::Value("plain"));
  EXPECT_EQ(api::parse_answer(200, R"({"a":1})").value(), json::Value({{"a", 1}}));
  EXPECT_EQ(api::parse_answer(500, "<html>").error().message, "The account server answered 500.");
  EXPECT_EQ(api::parse_answer(422, R"({"detail":"bad name"})").error().message, "bad name");
  EXPECT_EQ(api::parse_answer(422, R"({"detail":{"x":1}})").error().message, "The account server answered 422.");
}

TEST(AccountApi, CmdErrorCarriesTheServersFields) {
  auto from = [](std::uint16_t status, const char* body) {
    return account::CmdError::from(api::ApiError(api::parse_answer(status, body).error())).to_json();
  };
  EXPECT_EQ(from(403, R"({"detail":"code needed","error":"mfa_required","mfa_token":"m"})"),
            json::Value({{"status", 403}, {"detail", "code needed"}, {"error", "mfa_required"}, {"mfa_token", "m"}}));
  EXPECT_EQ(from(409, R"({"current":null})").dump(),
            R"({"conflict":null,"detail":"The account server answered 409.","status":409})");
  EXPECT_FALSE(from(409, "{}").contains("conflict"));
  EXPECT_EQ(account::CmdError::from(api::ApiError(api::TransportError{"connection refused"})).to_json(),
            json::Value({{"status", nullptr}, {"detail", "Cannot reach the account server (connection refused)."}}));
}

// The account double, a config directory and a runtime.
class AccountCalls : public testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountDouble::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    relay = quillory_testing::account::install_relay_routes(
        *server, {.address = "127.0.0.1:21116", .server_key = kServerKey, .session_token = "tok"});
  }
  void set_account(const std::string& content) {
    write(dir.path() / "account.json", content);
    account::load(dir.path() / "account.json");
  }
  std::string with_server(const std::string& members) {
    return R"({"server": ")" + server->url() + "\"" + (members.empty() ? "" : ", " + members) + "}";
  }
  std::expected<account::RelayAccess, std::string> relay_access(bool refresh) {
    return runtime.block_on(account::relay_access(app, refresh));
  }

  TempDir dir;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv env_server{"QUILLORY_ACCOUNT_SERVER", std::nullopt};
  rt::Runtime runtime{{.worker_threads = 2}};
  quillory::state::AppState app;
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<quillory_testing::account::RelayRoutes> relay;
};

TEST_F(AccountCalls, ARememberedCompleteAccessAsksNothing) {
  set_account(R"({"relay": {"address": "r:1", "key": "k", "server_key": ")" + std::string(kServerKey) + "\"}}");
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (account::RelayAccess{"r:1", "k", kServerKey}));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountCalls, AMissingServerKeyIsFilledAndSavedOrLeftEmpty) {
  set_account(with_server(R"("guest": true, "relay": {"address": "r:1", "key": "k"})"));
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->server_key, kServerKey);
  EXPECT_EQ(account::snapshot().relay->server_key, kServerKey);
  EXPECT_NE(read(dir.path() / "account.json").find(kServerKey), std::string::npos);

  relay->set_server_key("");  // the challenge gives none
  set_account(with_server(R"("guest": true, "relay": {"address": "r:1", "key": "k"})"));
  got = relay_access(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_key, "");
  server.reset();  // unreachable: still no error
  got = relay_access(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "k");
}

TEST_F(AccountCalls, GuestModeAsksForAGuestKeyAndRemembersIt) {
  set_account(with_server(R"("guest": true)"));
  {
    std::lock_guard lock(app.config_mu);
    app.config.device_name = "  Studio  ";
  }
  auto got = relay_access(false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (account::RelayAccess{"127.0.0.1:21116", "relay-key-1", kServerKey}));
  EXPECT_EQ(server->count("POST", "/v1/relay/guest"), 1u);
  const auto body = relay->bodies().at(0);
  EXPECT_EQ(body["name"], "Studio");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["public_key"].get<std::string>().size(), 64u);
  EXPECT_TRUE(server->requests().at(0).headers.count("authorization") == 0);
  EXPECT_EQ(account::snapshot().relay, *got);

  // Remembered now; a refresh fetches a new key.
  EXPECT_EQ(relay_access(false)->key, "relay-key-1");
  EXPECT_EQ(relay_access(true)->key, "relay-key-2");
  EXPECT_EQ(server->count("POST", "/v1/relay/guest"), 2u);
}

TEST_F(AccountCalls, SignedInAsksWithTheSessionToken) {
  set_account(with_server(R"("token": "tok")"));
  auto got = relay_access(true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->key, "relay-key-1");
  EXPECT_EQ(server->requests().at(0).bearer(), "tok");
  EXPECT_EQ(server->requests().at(0).path, "/v1/relay/key");
}

TEST_F(AccountCalls, ARefusedTokenSignsOut) {
  set_account(with_server(R"("token": "old", "relay": {"address": "r", "key": "k"})"));
  auto got = relay_access(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), account::kSignedOutText);
  EXPECT_FALSE(account::is_signed_in());
  EXPECT_FALSE(account::snapshot().relay);
}

TEST_F(AccountCalls, RelayAccessFailures) {
  struct Case {
    std::string account;
    std::optional<Reply> failure;
    std::string text;
  } cases[] = {
      {with_server(""), std::nullopt, "sign in to your Quillory account first"},
      {with_server(R"("guest": true)"), Reply::json({{"address", "  "}, {"key", "k"}}),
       "the account server gave no relay"},
      {with_server(R"("guest": true)"), Reply::json({{"address", "a"}}), "the account server gave no relay"},
      {with_server(R"("guest": true)"), Reply::error(503, "maintenance"), "maintenance"},
      {with_server(R"("token": "tok")"), Reply::text("<html>", 502, "text/html"), "The account server answered 502."},
      {R"({"server": "http://127.0.0.1:1", "guest": true})", std::nullopt,
       "Cannot reach the account server (connection refused)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    set_account(c.account);
    relay->set_failure(c.failure);
    auto got = relay_access(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.text);
    EXPECT_FALSE(account::snapshot().relay);
  }
}

TEST_F(AccountCalls, AuthedWithoutASessionSendsNothing) {
  set_account(with_server(R"("guest": true)"));
  auto got = runtime.block_on(account::authed(account::http::Method::Get, "/v1/devices", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().detail, account::kSignedOutText);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountCalls, AuthedCallsAnyRouteWithTheToken) {
  set_account(with_server(R"("token": "tok")"));
  server->route("PUT", "/v1/data/{}", [](const Request& r) {
    return Reply::json({{"key", r.params.at(0)}, {"got", r.json().value_or(nullptr)}});
  });
  auto got = runtime.block_on(account::authed(account::http::Method::Put, "/v1/data/x", json::Value{{"v", 1}}));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(*got, json::Value({{"key", "x"}, {"got", {{"v", 1}}}}));
  EXPECT_EQ(server->requests().at(0).bearer(), "tok");
}

TEST_F(AccountCalls, TheEnvironmentGivesTheServerOnlyWhenNoneIsSaved) {
  ScopedEnv env("QUILLORY_ACCOUNT_SERVER", server->url() + "/");
  EXPECT_EQ(account::effective_server(""), server->url());
  EXPECT_EQ(account::effective_server("acc.example/"), "https://acc.example");
  ScopedEnv unset("QUILLORY_ACCOUNT_SERVER", std::nullopt);
  EXPECT_EQ(account::effective_server(" "), account::kDefaultServer);
}

TEST_F(AccountCalls, SetRelayIdRecordsTheId) {
  account::set_relay_id("123456789");
  EXPECT_EQ(account::relay_id(), "123456789");
}

}  // namespace
