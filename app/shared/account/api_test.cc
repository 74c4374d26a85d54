// The account client on the wire: HTTPS with the test CA, the refusals of
// certificates and of plain HTTP beyond loopback, redirects, a refused token
// after a new sign-in, and a server that stays silent.
#include "app/shared/account/api.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "app/shared/account/account.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/across_veth.h"
#include "testing/account/test_ca.h"
#include "testing/env.h"
#include "testing/log_capture.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace api = quillory::account::api;
using namespace quillory_base::short_names;
using quillory_testing::SecretWatch;
using quillory_testing::TempDir;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;
using quillory_testing::account::TestCa;
using namespace std::chrono_literals;

constexpr const char* kToken = "sess-Wv82pQ";
constexpr const char* kNewToken = "sess-new-Rt5";

std::unique_ptr<AccountDouble> start(quillory_testing::account::Options o) {
  auto d = AccountDouble::start(std::move(o));
  if (!d) throw std::runtime_error(d.error());
  return std::move(*d);
}

class AccountClient : public testing::Test {
 protected:
  std::expected<json::Value, api::ApiError> get(const std::string& server, const std::string& path,
                                                std::chrono::milliseconds limit = api::kCallTimeout) {
    return runtime.block_on(
        api::call(http::Method::Get, server, path, account::Secret(kToken), std::nullopt, limit));
  }

  SecretWatch watch{{kToken, kNewToken}};
  rt::Runtime runtime{{.worker_threads = 2}};
};

TEST_F(AccountClient, TheTestCaIsTrusted) {
  auto server = start({.https = true});
  server->route("GET", "/v1/x", [](const Request& r) { return Reply::json({{"bearer", r.bearer().value_or("")}}); });
  ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:"));
  auto got = get(server->url(), "/v1/x");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, json::Value({{"bearer", kToken}}));
  EXPECT_EQ(server->requests().at(0).headers.at("user-agent").substr(0, 9), "Quillory/");
}

TEST_F(AccountClient, AnUnknownCaOrAWrongNameIsRefused) {
  auto stranger = TestCa::make("Stranger CA");
  ASSERT_TRUE(stranger) << stranger.error();
  auto ours = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(ours) << ours.error();
  struct Case {
    const char* name;
    std::expected<quillory_testing::account::Issued, std::string> certificate;
    const char* host;  // what the URL names
    const char* reason;
  } cases[] = {
      {"unknown CA", stranger->issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1",
       "unable to get local issuer certificate"},
      {"another address", (*ours)->issue({"other.example"}, {"127.0.0.2"}), "127.0.0.1", "IP address mismatch"},
      {"another name", (*ours)->issue({"other.example"}, {"127.0.0.1"}), "localhost", "hostname mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.certificate) << c.certificate.error();
    auto server = start({.https = true, .certificate = *c.certificate});
    server->route("GET", "/v1/x", [](const Request&) { return Reply::json({}); });
    const std::string url = std::string("https://") + c.host + ":" + std::to_string(server->port());
    auto got = get(url, "/v1/x");
    ASSERT_FALSE(got);
    ASSERT_TRUE(std::holds_alternative<api::TransportError>(got.error()));
    EXPECT_EQ(got.error().text(), std::string("Cannot reach the account server (TLS handshake failed: "
                                              "certificate verify failed: ") +
                                      c.reason + ").");
    EXPECT_TRUE(server->requests().empty());  // the token never went out
  }
}

TEST_F(AccountClient, ARedirectIsTheServersAnswer) {
  auto server = start({.https = true});
  server->route("GET", "/v1/moved", [&](const Request&) { return Reply::redirect(server->url() + "/v1/there"); });
  server->route("GET", "/v1/there", [](const Request&) { return Reply::json({}); });
  auto got = get(server->url(), "/v1/moved");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status(), 302);
  EXPECT_EQ(got.error().text(), "The account server answered 302.");
  EXPECT_EQ(server->count("GET", "/v1/there"), 0u);
}

TEST_F(AccountClient, FaultyAnswers) {
  auto server = start({.https = true});
  struct Case {
    const char* name;
    Reply reply;
    std::optional<json::Value> value;  // a success with this value
    std::string error;                 // else this text
  } cases[] = {
      {"empty 204", Reply::empty(204), json::Value(), ""},
      {"plain text", Reply::text("hello"), json::Value("hello"), ""},
      {"an HTML page with any status", Reply::html("<h1>Bad gateway</h1>", 502), std::nullopt,
       "The account server answered 502."},
      {"an unusual status", Reply::json({{"detail", "slow down"}}, 429), std::nullopt, "slow down"},
      {"a body cut short", Reply::json({{"devices", std::string(400, 'x')}}).cut_short(), std::nullopt,
       "Cannot reach the account server (answer cut short)."},
      {"a late answer within the limit", Reply::json({{"ok", true}}).delayed(50ms), json::Value({{"ok", true}}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("GET", "/v1/fault", [reply = c.reply](const Request&) { return reply; });
    auto got = get(server->url(), "/v1/fault");
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(AccountClient, ASilentServerFailsAsTransportAtTheLimit) {
  // One that completes TLS and never answers, and one that accepts the
  // connection and never speaks TLS.
  auto tls = start({.https = true});
  tls->route("GET", "/v1/silent", [](const Request&) { return Reply::never(); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  for (const std::string& server : {tls->url(), mute_url}) {
    SCOPED_TRACE(server);
    auto got = get(server, "/v1/silent", 300ms);
    ASSERT_FALSE(got);
    ASSERT_TRUE(std::holds_alternative<api::TransportError>(got.error()));
    EXPECT_EQ(got.error().text(), "Cannot reach the account server (timed out).");
  }
}

TEST_F(AccountClient, ARefusedTokenAfterANewSignInKeepsTheNewSession) {
  quillory::account::Account account;
  TempDir dir;
  auto server = start({.https = true});
  std::ofstream(dir.path() / "account.json")
      << R"({"server": ")" << server->url() << R"(", "token": ")" << kToken << R"("})";
  account::load(account, dir.path() / "account.json");
  // While the request is on its way the user signs in anew.
  server->route("GET", "/v1/devices", [&account](const Request&) {
    account.with_inner([](account::Inner& in) {
      in.file.token = account::Secret(kNewToken);
      in.save();
    });
    return Reply::error(401, "expired");
  });
  auto got = runtime.block_on(account::authed(account, http::Method::Get, "/v1/devices", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().detail, account::kSignedOutText);
  auto creds = account::credentials(account);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->token, kNewToken);
  EXPECT_EQ(server->requests().at(0).bearer(), kToken);
  account::signed_out(account);
}

// Plain HTTP carries the token only to loopback: a request to an address
// across a veth pair fails before any packet goes out (the peer namespace
// counts what arrives), while HTTPS there and plain HTTP on loopback work.
TEST_F(AccountClient, PlainHttpOnlyToLoopback) {
  QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
  quillory_testing::account::AcrossVeth far;
  for (auto* d : {far.plain.get(), far.tls.get()}) d->route("GET", "/v1/x", [](const Request&) { return Reply::json({}); });
  auto app_runtime = far.caller_runtime();
  const auto call = [&](const std::string& server) {
    return app_runtime->block_on(
        api::call(http::Method::Get, server, "/v1/x", account::Secret(kToken), std::nullopt));
  };

  auto refused = call(far.plain->url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Cannot reach the account server (the account server must use https).");
  EXPECT_EQ(far.arrived(), 0u);
  EXPECT_TRUE(far.plain->requests().empty());

  auto over_tls = call(far.tls->url());
  ASSERT_TRUE(over_tls) << over_tls.error().text();
  EXPECT_GT(far.arrived(), 0u);  // the counter does count

  auto local = start({});
  local->route("GET", "/v1/x", [](const Request&) { return Reply::json({{"local", true}}); });
  auto on_loopback = get(local->url(), "/v1/x");
  ASSERT_TRUE(on_loopback) << on_loopback.error().text();
  EXPECT_EQ(local->requests().at(0).bearer(), kToken);
  app_runtime.reset();
}

}  // namespace
