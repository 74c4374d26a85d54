#include "desktop_helper/unix/host/api.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/key_proof.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/hex.h"
#include "testing/account/account_double.h"
#include "testing/account/across_veth.h"
#include "testing/account/test_ca.h"
#include "testing/require.h"

namespace host = quillory_desktop_helper::unix::host;
namespace api = host::api;
using namespace quillory_base::short_names;
namespace crypto = quillory_core::crypto;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

namespace {

quillory_desktop_helper::unix::Secret secret_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return quillory_desktop_helper::unix::Secret(std::span<const std::uint8_t, 32>(raw));
}

struct ApiTest : ::testing::Test {
  void SetUp() override {
    auto started = AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    account = std::move(*started);
    server_secret.fill(0x42);
    server_public = crypto::x25519_base(server_secret);
  }

  void serve_challenge(std::string server_key, std::optional<std::string> challenge = "  nonce-1 \n") {
    account->route("GET", "/v1/proof/challenge", [=](const Request&) {
      quillory_base::json::Value v = quillory_base::json::Value::object();
      v["server_key"] = server_key;
      if (challenge) v["challenge"] = *challenge;
      return Reply::json(v);
    });
  }
  std::string server_hex() const { return quillory_base::text::hex_encode(server_public); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  rt::Runtime runtime{{.worker_threads = 1}};
  std::unique_ptr<AccountDouble> account;
  std::array<std::uint8_t, 32> server_secret{};
  crypto::Key32 server_public{};
  quillory_desktop_helper::unix::Secret machine = secret_from(7);
};

std::string failed_text(const host::ApiError& e) {
  const auto* f = std::get_if<host::ApiFailed>(&e);
  return f ? f->text : "<removed>";
}

TEST_F(ApiTest, RelayKeyProvesTheMachineKeyAndReadsTheAccess) {
  serve_challenge("  " + quillory_base::text::hex_encode(server_public) + "\n");
  std::vector<Request> seen;
  std::mutex mu;
  account->route("POST", "/v1/machine/relay-key", [&](const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    quillory_base::json::Value v = quillory_base::json::Value::object();
    v["address"] = "relay.example:21116";
    v["key"] = "k-1";
    v["server_key"] = server_hex();
    return Reply::json(v);
  });
  auto got = run(api::relay_key(machine, account->url() + "///", "machine-token"));
  ASSERT_TRUE(got) << host::error_text(got.error());
  EXPECT_EQ(got->address, "relay.example:21116");
  EXPECT_EQ(got->key, "k-1");
  EXPECT_EQ(got->server_key, std::optional(server_public));

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bearer(), std::optional<std::string>("machine-token"));
  EXPECT_EQ(account->count("GET", "/v1/proof/challenge"), 1u);
  for (const auto& r : account->requests()) {
    if (r.path == "/v1/proof/challenge") {
      EXPECT_FALSE(r.headers.contains("authorization"));
    }
  }
  // The body is exactly {"proof":{"challenge":…,"mac":…}}, and the server can check the MAC.
  const auto body = seen[0].json();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 1u);
  const auto& proof = (*body)["proof"];
  EXPECT_EQ(proof.size(), 2u);
  EXPECT_EQ(proof["challenge"], "nonce-1");
  const std::string mac = proof["mac"].get<std::string>();
  EXPECT_EQ(mac.size(), 43u);
  EXPECT_EQ(mac.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(seen[0].body.substr(0, 23), R"({"proof":{"challenge":")");
  const auto machine_public = crypto::x25519_base(machine.span());
  auto shared = crypto::x25519(server_secret, machine_public);
  ASSERT_TRUE(shared);
  const std::string_view nonce = "nonce-1";
  const auto expected = quillory_core::connection::key_proof_mac(
      shared->span(),
      std::span(reinterpret_cast<const std::uint8_t*>(api::kRelayKeyPurpose.data()), api::kRelayKeyPurpose.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()), machine_public);
  std::array<std::uint8_t, 32> got_mac{};
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(got_mac.data(), got_mac.size(), mac.data(), mac.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  EXPECT_EQ(got_mac, expected);
}

TEST_F(ApiTest, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ApiTest&)> setup;
    std::string text;  // empty: Removed
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"challenge 401 without a token is Removed",
       [](ApiTest& t) { t.account->route("GET", "/v1/proof/challenge", [](const Request&) { return Reply::error(401, "x"); }); },
       "", std::nullopt},
      {"63 digits", [](ApiTest& t) { t.serve_challenge(t.server_hex().substr(1)); }, "no server key in the challenge",
       std::nullopt},
      {"65 digits", [](ApiTest& t) { t.serve_challenge(t.server_hex() + "0"); }, "no server key in the challenge",
       std::nullopt},
      {"non-hex digit", [](ApiTest& t) { t.serve_challenge("g" + t.server_hex().substr(1)); },
       "no server key in the challenge", std::nullopt},
      {"empty 2xx body",
       [](ApiTest& t) { t.account->route("GET", "/v1/proof/challenge", [](const Request&) { return Reply::text(""); }); },
       "no server key in the challenge", std::nullopt},
      {"low-order server key", [](ApiTest& t) { t.serve_challenge(std::string(64, '0')); }, "a bad server key",
       std::nullopt},
      // A proof over no challenge would be good for any later request.
      {"no challenge", [](ApiTest& t) { t.serve_challenge(t.server_hex(), std::nullopt); }, "an empty challenge",
       std::nullopt},
      {"a challenge of white space", [](ApiTest& t) { t.serve_challenge(t.server_hex(), " \t "); },
       "an empty challenge", std::nullopt},
      {"403 with a detail",
       [](ApiTest& t) {
         t.serve_challenge(t.server_hex());
         t.account->route("POST", "/v1/machine/relay-key", [](const Request&) { return Reply::error(403, "x"); });
       },
       "HTTP 403 Forbidden: x", 403},
      {"500 with a non-JSON body",
       [](ApiTest& t) {
         t.serve_challenge(t.server_hex());
         t.account->route("POST", "/v1/machine/relay-key", [](const Request&) { return Reply::text("oops", 500); });
       },
       "HTTP 500 Internal Server Error: ", 500},
      {"a detail that is not a text",
       [](ApiTest& t) {
         t.serve_challenge(t.server_hex());
         t.account->route("POST", "/v1/machine/relay-key",
                          [](const Request&) { return Reply::json(quillory_base::json::Value{{"detail", 5}}, 503); });
       },
       "HTTP 503 Service Unavailable: ", 503},
      {"a key without an address",
       [](ApiTest& t) {
         t.serve_challenge(t.server_hex());
         t.account->route("POST", "/v1/machine/relay-key", [](const Request&) {
           return Reply::json(quillory_base::json::Value{{"key", "k"}, {"address", ""}});
         });
       },
       "no relay key in the answer", std::nullopt},
      {"relay-key 401 is Removed",
       [](ApiTest& t) {
         t.serve_challenge(t.server_hex());
         t.account->route("POST", "/v1/machine/relay-key", [](const Request&) { return Reply::json({{"ok", true}}, 401); });
       },
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = AccountDouble::start({.https = true});
    ASSERT_TRUE(started);
    account = std::move(*started);
    c.setup(*this);
    auto got = run(api::relay_key(machine, account->url(), "tok"));
    ASSERT_FALSE(got);
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<host::ApiRemoved>(got.error()));
      EXPECT_EQ(host::error_text(got.error()), "the account does not know this machine");
    } else {
      EXPECT_EQ(failed_text(got.error()), c.text);
      EXPECT_EQ(std::get<host::ApiFailed>(got.error()).status, c.status);
    }
  }
}

TEST_F(ApiTest, AMalformedServerKeyInTheAnswerIsLeftOut) {
  serve_challenge(server_hex());
  account->route("POST", "/v1/machine/relay-key", [](const Request&) {
    return Reply::json(quillory_base::json::Value{{"key", "k"}, {"address", "a:1"}, {"server_key", "zz"}});
  });
  auto got = run(api::relay_key(machine, account->url(), "tok"));
  ASSERT_TRUE(got) << host::error_text(got.error());
  EXPECT_FALSE(got->server_key);
}

TEST_F(ApiTest, NoAnswerAndNoSchemeAreFailuresWithoutStatus) {
  auto unreachable = run(api::relay_key(machine, "127.0.0.1:1", "tok"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(failed_text(unreachable.error()).starts_with("cannot reach the account server ("));
  EXPECT_EQ(std::get<host::ApiFailed>(unreachable.error()).status, std::nullopt);
}

// The machine token goes to a plain http server only on loopback: across a
// veth pair both calls fail before any packet goes out (the far namespace
// counts what arrives), while HTTPS there is served.
TEST(ApiBeyondLoopback, PlainHttpIsRefusedBeforeAnyPacket) {
  QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
  quillory_testing::account::AcrossVeth far;
  far.tls->route("GET", "/v1/machine/trust/{}", [](const Request&) { return Reply::json({{"trusted", true}}); });
  auto runtime = far.caller_runtime();
  const host::PeerKey peer{};
  auto trust = runtime->block_on(api::trusted(far.plain->url(), "qlm_Tq2Lx9", peer));
  ASSERT_FALSE(trust);
  const std::string refused = "cannot reach the account server (" + std::string(api::kHttpsRequired) + ")";
  EXPECT_EQ(failed_text(trust.error()), refused);
  EXPECT_EQ(std::get<host::ApiFailed>(trust.error()).status, std::nullopt);
  auto relay = runtime->block_on(api::relay_key(secret_from(7), far.plain->url(), "qlm_Tq2Lx9"));
  ASSERT_FALSE(relay);
  EXPECT_EQ(failed_text(relay.error()), refused);
  EXPECT_EQ(far.arrived(), 0u);
  EXPECT_TRUE(far.plain->requests().empty());

  auto over_tls = runtime->block_on(api::trusted(far.tls->url(), "qlm_Tq2Lx9", peer));
  ASSERT_TRUE(over_tls) << host::error_text(over_tls.error());
  EXPECT_EQ(*over_tls, host::Trust(host::TrustAccount{}));
  EXPECT_GT(far.arrived(), 0u);  // the counter does count
}

TEST_F(ApiTest, TrustedAsksByTheLowerCaseKeyAndReadsTheVerdict) {
  host::PeerKey peer{};
  peer.fill(0xAB);
  std::string answer_body = R"({"trusted":true,"kind":"member"})";
  std::mutex mu;
  account->route("GET", "/v1/machine/trust/{}", [&](const Request&) {
    std::lock_guard lock(mu);
    return Reply::text(answer_body, 200, "application/json");
  });
  auto got = run(api::trusted(account->url() + "/", "tok", peer));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, host::Trust(host::TrustMember{.view_only = true}));
  const auto r = account->requests().back();
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(r.target, "/v1/machine/trust/" + hex + "?org=2");
  EXPECT_EQ(r.bearer(), std::optional<std::string>("tok"));

  account->route("GET", "/v1/machine/trust/{}", [](const Request&) { return Reply::error(404, "gone"); });
  auto refused = run(api::trusted(account->url(), "tok", peer));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<host::ApiFailed>(refused.error()).status, 404);
}

// The account server is checked like any HTTPS server: a certificate of
// another authority, or one for another name, ends the call before a request
// is read; a redirect is an answer, not followed.
TEST_F(ApiTest, AServerThatCannotShowItsNameIsNotTalkedTo) {
  auto other_ca = quillory_testing::account::TestCa::make("Another CA");
  ASSERT_TRUE(other_ca) << other_ca.error();
  const auto process_ca = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(process_ca) << process_ca.error();
  struct Case {
    const char* name;
    std::expected<quillory_testing::account::Issued, std::string> certificate;
  } cases[] = {
      {"another authority", other_ca->issue({"localhost"}, {"127.0.0.1"})},
      {"another name", (*process_ca)->issue({"other.example"}, {})},
      {"expired", (*process_ca)->issue_expired({"localhost"}, {"127.0.0.1"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.certificate) << c.certificate.error();
    auto started = AccountDouble::start({.https = true, .certificate = *c.certificate});
    ASSERT_TRUE(started) << started.error();
    auto& server = **started;
    server.route("GET", "/v1/machine/trust/{}", [](const Request&) { return Reply::json({{"trusted", true}}); });
    auto got = run(api::trusted(server.url(), "qlm_secret-token", host::PeerKey{}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(failed_text(got.error()).starts_with("cannot reach the account server (")) << failed_text(got.error());
    EXPECT_EQ(failed_text(got.error()).find("qlm_secret-token"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(ApiTest, ARedirectIsAFailureAndNotFollowed) {
  account->route("GET", "/v1/machine/trust/{}",
                 [url = account->url()](const Request&) { return Reply::redirect(url + "/v1/elsewhere"); });
  auto got = run(api::trusted(account->url(), "tok", host::PeerKey{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(failed_text(got.error()), "HTTP 302 Found: ");
  EXPECT_EQ(account->count("GET", "/v1/elsewhere"), 0u);
}

// Above 1 MiB a body is not read: it counts as null, and the status still decides.
TEST_F(ApiTest, ABodyAboveOneMebibyteReadsAsNull) {
  const std::string padding(2 * 1024 * 1024, 'x');
  account->route("GET", "/v1/machine/trust/{}", [&](const Request&) {
    return Reply::json({{"trusted", true}, {"kind", "member"}, {"pad", padding}});
  });
  auto big = run(api::trusted(account->url(), "tok", host::PeerKey{}));
  ASSERT_TRUE(big) << host::error_text(big.error());
  EXPECT_EQ(*big, host::Trust(host::TrustNo{}));

  account->route("GET", "/v1/machine/trust/{}",
                 [&](const Request&) { return Reply::json({{"detail", padding}}, 503); });
  auto failing = run(api::trusted(account->url(), "tok", host::PeerKey{}));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failed_text(failing.error()), "HTTP 503 Service Unavailable: ");

  account->route("GET", "/v1/machine/trust/{}", [](const Request&) {
    return Reply::json({{"trusted", true}, {"pad", std::string(api::kMaxBody - 100, 'y')}});
  });
  auto fits = run(api::trusted(account->url(), "tok", host::PeerKey{}));
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, host::Trust(host::TrustAccount{}));
}

// Plain http is fine on loopback (a development server on this machine).
TEST_F(ApiTest, PlainHttpToLoopbackIsServed) {
  auto plain = AccountDouble::start();
  ASSERT_TRUE(plain) << plain.error();
  (*plain)->route("GET", "/v1/machine/trust/{}", [](const Request&) { return Reply::json({{"trusted", true}}); });
  auto got = run(api::trusted((*plain)->url(), "tok", host::PeerKey{}));
  ASSERT_TRUE(got) << host::error_text(got.error());
  EXPECT_EQ(*got, host::Trust(host::TrustAccount{}));
}

// The MAC of fixed inputs equals the vector that the openssl command alone
// makes (core/account_proof/testdata/make_key_proof_vector.sh: machine secret
// 01 02 … 20, server secret 21 22 … 40, challenge "c-0123456789", the
// relay-key purpose).
TEST_F(ApiTest, TheMacEqualsTheVectorOfTheOpensslCommand) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  const quillory_desktop_helper::unix::Secret vector_machine{std::span<const std::uint8_t, 32>(raw)};
  serve_challenge("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b", "c-0123456789");
  auto got = run(api::proof(account->url(), api::kRelayKeyPurpose, vector_machine));
  ASSERT_TRUE(got) << host::error_text(got.error());
  EXPECT_EQ(got->dump(), R"({"challenge":"c-0123456789","mac":"eGf88i2Zp9EQCd4wiGIVb0I40BysmKWs65WGVuOS900"})");
}

// Silent account servers on the injected clock: connecting (the TLS handshake
// included) gets kConnectLimit, the whole request kRequestLimit.
TEST_F(ApiTest, ASilentServerFailsAtTheConnectOrTheRequestLimit) {
  using namespace std::chrono_literals;
  const auto never = [](const Request&) { return Reply::never(); };
  account->route("GET", "/v1/silent", never);
  auto plain = AccountDouble::start();
  ASSERT_TRUE(plain) << plain.error();
  (*plain)->route("GET", "/v1/silent", never);
  // Listens and never accepts: the kernel takes the connection, nothing speaks TLS.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* name;
    std::string server;
    const AccountDouble* sees;  // records the request once connected; none when nothing connects
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"a TLS server that never speaks", "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()), nullptr,
       api::kConnectLimit},
      {"an HTTPS server that never answers", account->url(), account.get(), api::kRequestLimit},
      {"a plain http server that never answers", (*plain)->url(), plain->get(), api::kRequestLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    auto task = rt::spawn(runtime,
                          api::call(http::Method::Get, c.server, "/v1/silent", std::string("qlm_Tq2Lx9"),
                                    std::nullopt, clock),
                          "silent");
    // The limit being run is the one timer: connected, the connect limit's is gone.
    if (c.sees) ASSERT_TRUE(c.sees->wait_for([](const std::vector<Request>& seen) { return !seen.empty(); }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(c.limit - 1ms);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1ms);
    auto got = task.block();
    ASSERT_FALSE(got);
    EXPECT_EQ(failed_text(got.error()), "cannot reach the account server (timed out)");
    EXPECT_EQ(std::get<host::ApiFailed>(got.error()).status, std::nullopt);
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
}

TEST(TrustOf, Table) {
  namespace json = quillory_base::json;
  struct Case {
    const char* text;
    host::Trust want;
  };
  const Case cases[] = {
      {R"({"trusted":true,"kind":"member"})", host::TrustMember{.view_only = true}},
      {R"({"trusted":true,"kind":"member","view_only":false})", host::TrustMember{.view_only = false}},
      {R"({"trusted":true,"kind":"member","view_only":"no"})", host::TrustMember{.view_only = true}},
      {R"({"trusted":true,"kind":"Member"})", host::TrustAccount{}},
      {R"({"trusted":true})", host::TrustAccount{}},
      {R"({"trusted":"yes","kind":"member"})", host::TrustNo{}},
      {R"({"trusted":false,"kind":"member"})", host::TrustNo{}},
      {R"(null)", host::TrustNo{}},
      {R"([true])", host::TrustNo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(api::trust_of(*v), c.want);
  }
}

}  // namespace
