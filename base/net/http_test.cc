#include "base/net/http.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/test_ca.h"

namespace {

using namespace quillory_base::short_names;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;
using quillory_testing::account::TestCa;
using namespace std::chrono_literals;

class HttpClient : public testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountDouble::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  std::expected<http::Response, http::TransportError> send(http::Request r, http::ClientOptions o = {}) {
    http::Client client(std::move(o));
    return runtime.block_on(client.send(std::move(r)));
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> server;
};

TEST_F(HttpClient, SendsMethodPathQueryHeadersAndBody) {
  server->route("POST", "/v1/things/{}", [](const Request& r) {
    return Reply::json({{"id", r.params.at(0)}, {"q", r.query}}, 201);
  });
  auto answer = send({.method = http::Method::Post,
                      .url = server->url() + "/v1/things/a%20b?x=1&y=2",
                      .headers = {{"Authorization", "Bearer tok", true}, {"X-Extra", "v"}},
                      .body = R"({"n":1})",
                      .content_type = "application/json"},
                     {.user_agent = "Quillory/test"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"id":"a%20b","q":"x=1&y=2"})");
  EXPECT_EQ(answer->header("content-TYPE"), "application/json");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/things/a%20b");
  EXPECT_EQ(seen[0].bearer(), "tok");
  EXPECT_EQ(seen[0].headers.at("x-extra"), "v");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Quillory/test");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"n":1})");
}

TEST_F(HttpClient, EveryMethodIsSentByName) {
  for (auto m : {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Patch,
                 http::Method::Delete}) {
    const std::string name(http::to_string(m));
    server->route(name, "/m", [name](const Request&) { return Reply::text(name); });
    auto answer = send({.method = m, .url = server->url() + "/m"});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, name);
  }
}

TEST_F(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  server->route("GET", "/gone", [](const Request&) { return Reply::text("<html>", 500, "text/html"); });
  auto answer = send({.url = server->url() + "/gone"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "<html>");
  auto unrouted = send({.url = server->url() + "/nothing"});
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404);
}

TEST_F(HttpClient, FailuresWithoutAnAnswer) {
  // A port nobody listens on: bind one, note it, close it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "connection refused"},
      {"https://127.0.0.1:" + std::to_string(closed_port) + "/", "connection refused"},
      {"ftp://127.0.0.1/", "unsupported URL scheme `ftp`"},
      {"not a url", "invalid URL"},
  };
  for (const auto& c : cases) {
    auto answer = send({.url = c.url});
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().text, c.text) << c.url;
  }
}

TEST_F(HttpClient, AServerThatNeverAnswersTimesOut) {
  server->route("GET", "/slow", [](const Request&) { return Reply::never(); });
  auto answer = send({.url = server->url() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "timed out");
}

TEST_F(HttpClient, AnAnswerAboveTheBodyLimitFails) {
  server->route("GET", "/big", [](const Request&) { return Reply::text(std::string(2000, 'x')); });
  auto answer = send({.url = server->url() + "/big"}, {.max_body = 1000});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "answer too large");
  auto fits = send({.url = server->url() + "/big"}, {.max_body = 2000});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 2000u);
}

// With keep_status_without_body a body that does not arrive whole (too long,
// or cut short) is dropped and the status stays; a body that fits is read.
TEST_F(HttpClient, KeepingTheStatusDropsABodyThatDoesNotArriveWhole) {
  auto tls = AccountDouble::start({.https = true});
  ASSERT_TRUE(tls) << tls.error();
  const http::ClientOptions keep{.max_body = 1000, .keep_status_without_body = true};
  for (auto* d : {server.get(), tls->get()}) {
    SCOPED_TRACE(d->url());
    d->route("GET", "/big", [](const Request&) { return Reply::text(std::string(2000, 'x'), 503); });
    d->route("GET", "/cut", [](const Request&) { return Reply::text(std::string(800, 'x'), 201).cut_short(); });
    d->route("GET", "/fits", [](const Request&) { return Reply::text(std::string(1000, 'x')); });
    struct Case {
      const char* path;
      std::uint16_t status;
      bool complete;
      std::size_t size;
    } cases[] = {{"/big", 503, false, 0}, {"/cut", 201, false, 0}, {"/fits", 200, true, 1000}};
    for (const auto& c : cases) {
      auto answer = send({.url = d->url() + c.path}, keep);
      ASSERT_TRUE(answer) << c.path << ": " << answer.error().text;
      EXPECT_EQ(answer->status, c.status) << c.path;
      EXPECT_EQ(answer->body_complete, c.complete) << c.path;
      EXPECT_EQ(answer->body.size(), c.size) << c.path;
    }
  }
}

TEST_F(HttpClient, ConcurrentRequestsEachGetTheirOwnAnswer) {
  server->route("GET", "/echo/{}", [](const Request& r) { return Reply::text(r.params.at(0)); });
  http::Client client;
  std::vector<rt::Task<std::string>> tasks;
  for (int i = 0; i < 8; ++i) {
    auto one = [](http::Client c, std::string url) -> boost::asio::awaitable<std::string> {
      http::Request r{.url = url};  // not a temporary inside co_await (g++ 12)
      auto a = co_await c.send(std::move(r));
      co_return a ? a->body : a.error().text;
    };
    tasks.push_back(rt::spawn(runtime, one(client, server->url() + "/echo/" + std::to_string(i)), "get"));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tasks[i].block(), std::to_string(i));
}

TEST_F(HttpClient, HttpsChecksTheChainAndTheNameUnderItsPolicy) {
  auto ours = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(ours) << ours.error();
  auto stranger = TestCa::make("Stranger CA");
  ASSERT_TRUE(stranger) << stranger.error();
  struct Case {
    const char* name;
    std::expected<quillory_testing::account::Issued, std::string> certificate;
    std::string host;
    http::Tls policy;
    std::string error;  // empty: an answer
  } cases[] = {
      {"the trusted CA by address", (*ours)->issue({}, {"127.0.0.1"}), "127.0.0.1", http::Tls::Verify, ""},
      {"the trusted CA by name", (*ours)->issue({"localhost"}, {}), "localhost", http::Tls::Verify, ""},
      {"an unknown CA", stranger->issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1", http::Tls::Verify,
       "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
      {"another name", (*ours)->issue({"other.example"}, {}), "localhost", http::Tls::Verify,
       "TLS handshake failed: certificate verify failed: hostname mismatch"},
      {"another address", (*ours)->issue({"localhost"}, {"127.0.0.2"}), "127.0.0.1", http::Tls::Verify,
       "TLS handshake failed: certificate verify failed: IP address mismatch"},
      {"an unknown CA where any certificate is asked for", stranger->issue({"other.example"}, {}), "127.0.0.1",
       http::Tls::AcceptAnyCertificate, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.certificate) << c.certificate.error();
    auto tls = AccountDouble::start({.https = true, .certificate = *c.certificate});
    ASSERT_TRUE(tls) << tls.error();
    (*tls)->route("GET", "/x", [](const Request&) { return Reply::text("over tls"); });
    auto answer = send({.url = "https://" + c.host + ":" + std::to_string((*tls)->port()) + "/x"}, {.tls = c.policy});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->body, "over tls");
      // SNI carries the name, never an address.
      EXPECT_EQ((*tls)->requests().at(0).server_name, c.host == "localhost" ? "localhost" : "");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
      EXPECT_TRUE((*tls)->requests().empty());
    }
  }
}

TEST_F(HttpClient, APinnedKeyIsTheOnlyOneTaken) {
  auto ca = TestCa::make("Board");
  ASSERT_TRUE(ca) << ca.error();
  auto first = ca->issue({}, {"127.0.0.1"});
  auto second = ca->issue({}, {"127.0.0.1"});
  ASSERT_TRUE(first && second);
  auto tls = AccountDouble::start({.https = true, .certificate = *first});
  ASSERT_TRUE(tls) << tls.error();
  (*tls)->route("GET", "/x", [](const Request&) { return Reply::text("pinned"); });
  const std::string url = (*tls)->url() + "/x";

  auto seen = send({.url = url}, {.tls = http::Tls::AcceptAnyCertificate});
  ASSERT_TRUE(seen) << seen.error().text;
  ASSERT_TRUE(seen->server_key);
  auto pinned = send({.url = url}, {.tls = http::Tls::PinnedKey, .pinned_key = *seen->server_key});
  ASSERT_TRUE(pinned) << pinned.error().text;
  EXPECT_EQ(pinned->body, "pinned");
  EXPECT_EQ(pinned->server_key, seen->server_key);

  // Another key at the same address: refused before the request is written.
  ASSERT_TRUE((*tls)->set_certificate(*second));
  const auto before = (*tls)->requests().size();
  auto other = send({.url = url}, {.tls = http::Tls::PinnedKey, .pinned_key = *seen->server_key});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, http::kNotPinnedKey);
  EXPECT_EQ((*tls)->requests().size(), before);
  auto now = send({.url = url}, {.tls = http::Tls::AcceptAnyCertificate});
  ASSERT_TRUE(now && now->server_key);
  EXPECT_NE(*now->server_key, *seen->server_key);
  // Plain http has no key to show.
  server->route("GET", "/x", [](const Request&) { return Reply::text("plain"); });
  auto plain = send({.url = server->url() + "/x"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->server_key);
}

TEST_F(HttpClient, ARedirectIsAnAnswerNotFollowed) {
  server->route("GET", "/old", [&](const Request&) { return Reply::redirect(server->url() + "/new", 301); });
  server->route("GET", "/new", [](const Request&) { return Reply::text("moved here"); });
  auto answer = send({.url = server->url() + "/old"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 301);
  EXPECT_EQ(answer->header("location"), server->url() + "/new");
  EXPECT_EQ(server->count("GET", "/new"), 0u);
}

TEST_F(HttpClient, ABodyCutShortIsNeverTakenForTheWhole) {
  auto tls = AccountDouble::start({.https = true});
  ASSERT_TRUE(tls) << tls.error();
  for (auto* d : {server.get(), tls->get()}) {
    d->route("GET", "/cut", [](const Request&) { return Reply::text(std::string(1000, 'x')).cut_short(); });
    auto answer = send({.url = d->url() + "/cut"});
    ASSERT_FALSE(answer) << d->url();
    EXPECT_EQ(answer.error().text, "answer cut short") << d->url();
  }
}

TEST_F(HttpClient, AHeaderValueWithALineBreakOrNulFailsBeforeConnecting) {
  // A listener that only the kernel answers: a connection attempt would sit
  // in its backlog, so an empty backlog after the call means none was made.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  struct Case {
    http::Request request;
    http::ClientOptions options;
    std::string text;
  };
  const std::string secret = "s3cr3t";
  std::vector<Case> cases;
  for (const std::string& bad : {secret + "\n", secret + "\r", secret + std::string(1, '\0') + "x", std::string("a\r\nX-Evil: 1")}) {
    cases.push_back({{.url = url, .headers = {{"Authorization", "Bearer " + bad, true}}}, {},
                     "header `Authorization` holds a line break or NUL"});
    cases.push_back({{.url = url, .headers = {{"X-Plain", bad}}}, {}, "header `X-Plain` holds a line break or NUL"});
  }
  cases.push_back({{.url = url, .body = "{}", .content_type = "text/plain\r\nX: y"}, {},
                   "header `Content-Type` holds a line break or NUL"});
  cases.push_back({{.url = url}, {.user_agent = "Quillory\n"}, "header `User-Agent` holds a line break or NUL"});
  for (auto& c : cases) {
    auto answer = send(c.request, c.options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, c.text);
    EXPECT_EQ(answer.error().text.find(secret), std::string::npos);
    boost::asio::ip::tcp::socket peer(io);
    boost::system::error_code ec;
    listener.accept(peer, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection was made";
  }
  // A tab and other control characters are left to the server, as before.
  server->route("GET", "/t", [](const Request& r) { return Reply::text(r.headers.at("x-tab")); });
  auto tab = send({.url = server->url() + "/t", .headers = {{"X-Tab", "a\tb"}}});
  ASSERT_TRUE(tab) << tab.error().text;
  EXPECT_EQ(tab->body, "a\tb");
}

TEST(HttpRule, PathSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dev-7_A.b~", "dev-7_A.b~"}, {"a/b", "a%2Fb"},   {"../x", "..%2Fx"}, {"..", "%2E%2E"},
      {".", "%2E"},                 {"...", "..."},     {"a?b#c", "a%3Fb%23c"}, {"a b%", "a%20b%25"},
      {"", ""},                     {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::path_segment(c.in), c.out) << c.in;
}

TEST(HttpRule, ClearTextBeyondLoopback) {
  struct Case {
    const char* url;
    bool beyond;
  } cases[] = {
      {"http://127.0.0.1/", false},   {"http://127.255.0.9:81/x", false}, {"http://[::1]/", false},
      {"http://localhost/", false},   {"http://LOCALHOST:5/", false},     {"https://192.0.2.1/", false},
      {"not a url", false},           {"http://192.0.2.1/", true},        {"Http://[2001:db8::1]/", true},
      {"http://example.com/", true},  {"http://128.0.0.1/", true},        {"http://[::ffff:127.0.0.1]/", true},
      {"http://localhost.example/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::clear_text_beyond_loopback(c.url), c.beyond) << c.url;
}

}  // namespace
