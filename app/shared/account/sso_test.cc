// The browser sign-in: the redirect receiver on its own (its judgements and
// answers, bytes over real loopback sockets) and whole attempts against the
// account double, with an xdg-open stub that records the start address and
// the test playing the browser.
#include "app/shared/account/sso.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/net/accept.h"
#include "base/net/http.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/account/auth_routes.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace sso = quillory::account::sso;
using namespace quillory_base::short_names;
using tcp = asio::ip::tcp;
using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountApp;
using quillory_testing::account::AuthRoutes;
using quillory_testing::account::kSessionToken;
using quillory_testing::account::Reply;

constexpr const char* kState = "st-Qw3e";

// ---- the receiver's pure parts

// The state and the codes of these tests never reach a log line.
class SsoReceiver : public testing::Test {
 protected:
  SecretWatch watch{{kState, "a+b c", "code-1-Vb7"}};
};

TEST_F(SsoReceiver, RequestTargetTakesExactlyThreePartsOfTheFirstLine) {
  using Line = std::optional<std::pair<std::string, std::string>>;
  const struct {
    std::string_view head;
    Line want;
  } cases[] = {
      {"GET /sso?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", Line{{"GET", "/sso?code=1"}}},
      {"GET /sso HTTP/1.0\n\n", Line{{"GET", "/sso"}}},
      {" /x HTTP/1.1\r\n", Line{{"", "/x"}}},
      {"GET  /sso HTTP/1.1\r\n", std::nullopt},
      {"GET /sso HTTP/1.1 more\r\n", std::nullopt},
      {"GET sso HTTP/1.1\r\n", std::nullopt},
      {"GET /sso HTTX/1.1\r\n", std::nullopt},
      {"GET  HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      {"GET /sso HTTP/1.1\r\n\r\nPOST /other HTTP/1.1\r\n", Line{{"GET", "/sso"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sso::request_target(c.head), c.want) << c.head;
}

TEST_F(SsoReceiver, ClassifyStateBeforeErrorBeforeCode) {
  const std::string long_text(500, 'x');
  const struct {
    std::string method;
    std::string target;
    sso::RequestKind want;
  } cases[] = {
      {"GET", "/favicon.ico", sso::Other{}},
      {"POST", "/sso?state=st-Qw3e&code=c", sso::Other{}},
      {"get", "/sso?state=st-Qw3e&code=c", sso::Other{}},
      {"GET", "/sso/x?state=st-Qw3e&code=c", sso::Other{}},
      {"GET", "/sso?code=c", sso::WrongState{}},
      {"GET", "/sso?state=other&code=c", sso::WrongState{}},
      {"GET", "/sso?state=st-Qw3e+&code=c", sso::WrongState{}},
      {"GET", "/sso?state=other&state=st-Qw3e&code=c", sso::Code{"c"}},
      {"GET", "/sso?state=st-Qw3e&code=a%2Bb+c", sso::Code{"a+b c"}},
      {"GET", "/sso?state=st-Qw3e&code=c&error=denied", sso::Failed{"denied"}},
      {"GET", "/sso?state=st-Qw3e&error=denied&error_description=%20+%09", sso::Failed{"denied"}},
      {"GET", "/sso?state=st-Qw3e&error=denied&error_description=No+way", sso::Failed{"No way"}},
      {"GET", "/sso?state=st-Qw3e&error=e&error_description=" + long_text, sso::Failed{long_text.substr(0, 300)}},
      {"GET", "/sso?state=st-Qw3e", sso::Failed{"The sign-in gave no code."}},
      {"GET", "/sso?state=st-Qw3e&code=", sso::Failed{"The sign-in gave no code."}},
      {"GET", "/sso?state=st-Qw3e&error=%FF%FE", sso::Failed{"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"GET", "/sso?state=st-Qw3e&code=%zz", sso::Other{}},
  };
  for (const auto& c : cases) EXPECT_EQ(sso::classify(c.method, c.target, kState), c.want) << c.target;
}

TEST_F(SsoReceiver, PageEscapesMarkupInTheMessage) {
  EXPECT_EQ(sso::page(std::nullopt),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>You are signed in to Quillory"
            "</title><meta name=\"viewport\" content=\"width=device-width\"></head><body style=\"font-family:"
            "system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\"><h1 style=\"font-size:1.3em\">"
            "You are signed in to Quillory</h1><p>You are signed in to Quillory. You can close this window.</p>"
            "</body></html>");
  const std::string failed = sso::page("<b>\"Tom & Jerry's\"</b>");
  EXPECT_NE(failed.find("<title>The sign-in did not work</title>"), std::string::npos);
  EXPECT_NE(failed.find("<p>&lt;b&gt;&quot;Tom &amp; Jerry&#39;s&quot;&lt;/b&gt; Go back to Quillory and try again.</p>"),
            std::string::npos);
  EXPECT_NE(sso::page(sso::kWrongStateText)
                .find("This sign-in is not the sign-in that Quillory started. Go back to Quillory and try again."),
            std::string::npos);
}

TEST_F(SsoReceiver, AnswerTheHeadByteForByte) {
  EXPECT_EQ(sso::answer_head("404 Not Found", std::string_view("Not found").size()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
}

TEST_F(SsoReceiver, VerifierLengthsAndTheS256Challenge) {
  const std::string verifier = sso::new_verifier();
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(sso::new_state().size(), 32u);
  EXPECT_NE(sso::new_verifier(), verifier);
  EXPECT_EQ(sso::challenge_of(verifier), quillory_testing::account::s256_challenge(verifier));
  // RFC 7636, appendix B.
  EXPECT_EQ(sso::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SsoReceiver, StartUrlPairsInOrderStrictlyFormEncoded) {
  auto url = sso::start_url("https://acc.example//", "a b@c.test", "http://127.0.0.1:4711/sso", "ch", "st");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://acc.example/v1/auth/sso/start?client=app&email=a+b%40c.test&redirect_uri="
                  "http%3A%2F%2F127.0.0.1%3A4711%2Fsso&code_challenge=ch&state=st");
  for (const char* bad : {"https://", "http://a b", "https://[::1", "mailto:x", "https://:80"})
    EXPECT_EQ(sso::start_url(bad, "", "r", "c", "s"), std::unexpected(std::string(sso::kBadServerText))) << bad;
}

// ---- the receiver on real sockets

// A loopback listener with a runtime, and the client side of connections.
class SsoSockets : public testing::Test {
 protected:
  SsoSockets() : listener(runtime.executor(), {asio::ip::address_v4::loopback(), 0}) {}
  ~SsoSockets() override { listener.close(); }

  tcp::socket connect() {
    tcp::socket s(client_io);
    s.connect(listener.local_endpoint());
    return s;
  }
  tcp::socket accept() { return runtime.block_on(listener.async_accept(asio::use_awaitable)); }
  // The arrival of one accepted connection, read with `clock`.
  std::optional<std::string> arrival_head(tcp::socket server_side, rt::Clock& clock) {
    auto [tx, rx] = rt::Channel<sso::Arrival>::bounded(1);
    auto reader = rt::spawn(runtime, sso::read_arrival(std::move(server_side), std::move(tx), clock), "reader");
    auto got = runtime.block_on(rx.recv());
    return got ? std::move(got->head) : std::nullopt;
  }
  static std::string read_all(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  SecretWatch watch{{kState}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  asio::io_context client_io;
  tcp::acceptor listener;
};

TEST_F(SsoSockets, RespondWritesHeadAndBodyThenCloses) {
  tcp::socket client = connect();
  runtime.block_on(sso::respond(accept(), "404 Not Found", "Not found"));
  EXPECT_EQ(read_all(client), sso::answer_head("404 Not Found", 9) + "Not found");
}

TEST_F(SsoSockets, RespondToAGonePeerEndsSilently) {
  { tcp::socket client = connect(); }
  runtime.block_on(sso::respond(accept(), "200 OK", std::string(1 << 20, 'x')));
}

TEST_F(SsoSockets, HeadsAreTakenWholeOrJudgedAbsent) {
  const std::string whole = "GET /sso HTTP/1.1\r\nHost: a\r\n\r\ntrailing bytes";
  const struct {
    std::string sent;
    std::optional<std::string> head;
  } cases[] = {
      {whole, whole},
      {std::string(9000, 'a'), std::nullopt},                        // beyond 8192 without an empty line
      {"GET /sso HTTP/1.1\r\nX: \xFF\r\n\r\n", std::nullopt},       // not UTF-8
      {"GET /sso HTTP/1.1\r\n", std::nullopt},                        // closed before the empty line
  };
  for (const auto& c : cases) {
    tcp::socket client = connect();
    tcp::socket server_side = accept();
    asio::write(client, asio::buffer(c.sent));
    if (!c.head) client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(arrival_head(std::move(server_side), rt::system_clock()), c.head) << c.sent.substr(0, 40);
  }
}

TEST_F(SsoSockets, ASilentConnectionIsJudgedAfterTheReadLimit) {
  rt::ManualClock clock;
  tcp::socket client = connect();
  auto [tx, rx] = rt::Channel<sso::Arrival>::bounded(1);
  auto reader = rt::spawn(runtime, sso::read_arrival(accept(), std::move(tx), clock), "reader");
  clock.wait_for_timers(1);
  EXPECT_TRUE(rx.try_recv().error() == rt::TryRecvError::Empty);
  clock.advance(sso::kReadLimit);
  auto got = runtime.block_on(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->head, std::nullopt);
  EXPECT_EQ(sso::kReadLimit, std::chrono::seconds(5));
}

// ---- whole attempts

// An app with the sign-in routes and an xdg-open on PATH that records the
// address it is given.
class SsoLogin : public testing::Test {
 protected:
  SsoLogin() {
    auth = quillory_testing::account::install_auth_routes(*app.server, {.session_token = kSessionToken});
    tools.script("xdg-open", "printf '%s\\n' \"$1\" >> '" + (tools.dir() / "opened").string() + "'");
    app.account.set_hook(&account::Hooks::show_main_window, std::function<void()>([this] { ++shown; }));
  }
  ~SsoLogin() override { attempts.cancel(); }

  using Outcome = std::expected<account::Status, account::CmdError>;
  rt::Task<Outcome> start(std::string server = "", rt::Clock& clock = rt::system_clock(),
                          rt::Clock::duration limit = sso::kWaitLimit) {
    if (server.empty()) server = app.server->url();
    return rt::spawn(*app.runtime,
                     sso::login(app.account, attempts, app.state, server, "  ada@example.test ", clock, limit),
                     "login");
  }
  // The start addresses the stub was given so far.
  std::vector<std::string> opened() const {
    std::ifstream in(tools.dir() / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string wait_opened(std::size_t n) {
    EXPECT_TRUE(quillory_testing::eventually([&] { return opened().size() >= n; }));
    auto all = opened();
    return all.size() >= n ? all[n - 1] : std::string();
  }
  http::Response get(const std::string& url) {
    auto got = app.runtime->block_on(client.send({.method = http::Method::Get, .url = url}));
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    return got ? *got : http::Response{};
  }
  // Plays the browser: the start address at the double, then its redirect.
  http::Response follow(const std::string& start_url) {
    const auto started = get(start_url);
    EXPECT_EQ(started.status, 302);
    return get(std::string(started.header("Location").value_or("")));
  }
  static std::string param(const std::string& url, std::string_view key) {
    auto parsed = boost::urls::parse_uri(url);
    for (auto p : parsed->params())
      if (p.key == key) return p.value;
    return {};
  }

  // A wait on `listener` timed on `clock`, which `cancel` ends.
  using Waited = std::expected<json::Value, account::CmdError>;
  rt::Task<Waited> wait_on(tcp::acceptor listener, rt::Clock& clock, sso::CancelSender& cancel) {
    auto [tx, rx] = rt::Oneshot<bool>::make();
    cancel = std::move(tx);
    return rt::spawn(*app.runtime,
                     sso::wait(app.account, std::move(listener), std::move(rx), kState, app.server->url(), "v", clock),
                     "wait");
  }
  static void expect_cancelled(sso::CancelSender& cancel, rt::Task<Waited>& waiting) {
    (void)cancel.send(true);
    auto ended = waiting.block();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().error, "sso_cancelled");
  }

  SecretWatch watch{{kSessionToken, "code-1-Vb7", "code-2-Vb7"}};
  sso::Attempts attempts;  // outlives the app's runtime, whose logins use it
  AccountApp app;
  std::shared_ptr<AuthRoutes> auth;
  quillory_testing::FakeTools tools;
  http::Client client;
  std::atomic<int> shown{0};
};

TEST_F(SsoLogin, TheBrowserComesBackSignedIn) {
  auto logs = quillory_testing::capture_logs("quillory_app::account", spdlog::level::trace);
  auto login = start();
  const std::string url = wait_opened(1);
  EXPECT_TRUE(url.starts_with(app.server->url() + "/v1/auth/sso/start?client=app&email=ada%40example.test"
                                                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  const auto page = follow(url);
  const auto pairs = auth->starts().at(0);
  ASSERT_EQ(pairs.size(), 5u);
  const std::vector<std::string> keys{pairs[0].first, pairs[1].first, pairs[2].first, pairs[3].first, pairs[4].first};
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "email", "redirect_uri", "code_challenge", "state"}));
  EXPECT_EQ(pairs[1].second, "ada@example.test");
  EXPECT_EQ(pairs[3].second.size(), 43u);
  EXPECT_EQ(pairs[4].second.size(), 32u);
  const std::string redirect = pairs[2].second;
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/sso")) << redirect;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, sso::page(std::nullopt));
  auto outcome = login.block();
  ASSERT_TRUE(outcome) << outcome.error().detail;
  EXPECT_TRUE(outcome->signed_in);
  EXPECT_EQ(outcome->server, app.server->url());
  EXPECT_EQ(shown.load(), 1);
  const auto names = app.event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "account"), names.end());
  EXPECT_EQ(auth->open_codes(), 0u);
  // The redirect address answers no more.
  EXPECT_FALSE(app.runtime->block_on(client.send({.method = http::Method::Get, .url = redirect})));
  // Made during the attempt, so not watched from the start: state, challenge and verifier.
  const auto exchange = auth->bodies("/v1/auth/sso/token").at(0);
  const std::string verifier = exchange["code_verifier"].get<std::string>();
  EXPECT_EQ(quillory_testing::account::s256_challenge(verifier), pairs[3].second);
  for (const auto& line : logs->take()) {
    for (const std::string& secret : {pairs[4].second, pairs[3].second, verifier}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(SsoLogin, StrangersAndForeignStatesDoNotEndTheWait) {
  auto login = start();
  const std::string url = wait_opened(1);
  const std::string redirect = param(url, "redirect_uri");
  EXPECT_EQ(get(redirect.substr(0, redirect.size() - 3) + "favicon.ico").status, 404);
  const auto foreign = get(redirect + "?code=x");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, sso::page(sso::kWrongStateText));
  EXPECT_EQ(follow(url).status, 200);
  auto outcome = login.block();
  ASSERT_TRUE(outcome) << outcome.error().detail;
}

TEST_F(SsoLogin, ARedirectWithAnErrorEndsTheAttemptAndShowsTheApp) {
  auth->set_sso_failure("access_denied", "You <may> not.");
  auto login = start();
  const auto page = follow(wait_opened(1));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, sso::page("You <may> not."));
  auto outcome = login.block();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail, "The sign-in did not work: You <may> not.");
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SsoLogin, ARefusedExchangeShowsTheServersTextAndLeavesTheWindow) {
  auth->set_token_failure(Reply::json({{"detail", "The code was used."}, {"error", "invalid_grant"}}, 400));
  auto login = start();
  const auto page = follow(wait_opened(1));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, sso::page("The code was used."));
  auto outcome = login.block();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(json::write(outcome.error()), R"({"status":400,"detail":"The code was used.","error":"invalid_grant"})");
  EXPECT_EQ(shown.load(), 0);
  EXPECT_FALSE(account::snapshot(app.account).token);
}

TEST_F(SsoLogin, CancelAndANewerAttemptEndTheWaitingOne) {
  auto first = start();
  wait_opened(1);
  auto second = start();
  wait_opened(2);
  auto ended = first.block();
  ASSERT_FALSE(ended);
  EXPECT_EQ(json::write(ended.error()), R"({"status":null,"detail":"The sign-in was cancelled.","error":"sso_cancelled"})");
  // The first one's clean-up left the second registered: a cancel reaches it.
  attempts.cancel();
  auto second_ended = second.block();
  ASSERT_FALSE(second_ended);
  EXPECT_EQ(second_ended.error().error, "sso_cancelled");
  attempts.cancel();  // nothing waits: nothing happens
}

TEST_F(SsoLogin, ACancelBeforeTheWaitIsKept) {
  auto [tx, rx] = rt::Oneshot<bool>::make();
  const auto number = attempts.register_attempt(std::move(tx));
  attempts.cancel();
  tcp::acceptor listener(app.runtime->executor(), {asio::ip::address_v4::loopback(), 0});
  auto got = app.runtime->block_on(sso::wait(app.account, std::move(listener), std::move(rx), kState,
                                             app.server->url(), "v", rt::system_clock()));
  attempts.clear_pending(number);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error, "sso_cancelled");
}

// Each app's slot is its own: a cancel or a newer attempt in one leaves the
// attempt waiting in another alone, and each numbers its attempts from 1.
TEST(SsoAttempts, TwoSlotsKeepTheirAttemptsApart) {
  sso::Attempts one;
  sso::Attempts other;
  auto [one_tx, one_rx] = rt::Oneshot<bool>::make();
  auto [other_tx, other_rx] = rt::Oneshot<bool>::make();
  EXPECT_EQ(one.register_attempt(std::move(one_tx)), 1u);
  EXPECT_EQ(other.register_attempt(std::move(other_tx)), 1u);
  auto [newer_tx, newer_rx] = rt::Oneshot<bool>::make();
  EXPECT_EQ(other.register_attempt(std::move(newer_tx)), 2u);
  other.cancel();
  EXPECT_EQ(other_rx.try_recv(), true);
  EXPECT_EQ(newer_rx.try_recv(), true);
  EXPECT_EQ(one_rx.try_recv(), std::unexpected(rt::OneshotError::Empty));
  one.cancel();
  EXPECT_EQ(one_rx.try_recv(), true);
}

// While the process has no descriptor left every accept fails at once, the
// waiting connection staying queued: the receiver pauses on its clock between
// tries instead of spinning, says so once, and takes the connection once
// descriptors are back.
TEST_F(SsoLogin, AcceptsWithoutDescriptorsPauseOnTheClockUntilTheyAreBack) {
  // The sanitizer build's type checks read memory through a pipe of their
  // own, and with no descriptor free they take every new type for a fault.
  if (quillory_testing::kAddressSanitized) GTEST_SKIP() << "needs free descriptors in a sanitizer build";
  auto logs = quillory_testing::capture_logs("quillory_app::account", spdlog::level::warn);
  logs->take();
  rt::ManualClock clock;
  tcp::acceptor listener(app.runtime->executor(), {asio::ip::address_v4::loopback(), 0});
  asio::io_context client_io;
  tcp::socket browser(client_io);
  browser.connect(listener.local_endpoint());
  const timeval read_limit{.tv_sec = 30, .tv_usec = 0};  // a fault fails the read below instead of hanging it
  ::setsockopt(browser.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  asio::write(browser, asio::buffer(std::string("GET /favicon.ico HTTP/1.1\r\nHost: a\r\n\r\n")));

  // No descriptor below the lowest free one is free, and that one is the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);

  sso::CancelSender cancel;
  auto waiting = wait_on(std::move(listener), clock, cancel);
  const std::string retrying =
      "account: the SSO redirect receiver cannot accept, retrying (error: Too many open files)";
  // The deadline and the pause.
  ASSERT_TRUE(clock.wait_for_timers(2));
  for (int pause = 0; pause < 3; ++pause) {
    clock.advance(quillory_base::net::kAcceptBackoff);
    ASSERT_TRUE(clock.wait_for_timers(2));
  }
  EXPECT_EQ(logs->take(), std::vector<std::string>{retrying});

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  clock.advance(quillory_base::net::kAcceptBackoff);
  std::string answer;
  boost::system::error_code ec;
  asio::read(browser, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  expect_cancelled(cancel, waiting);
}

// A listener that can take no more connections (shut down under the
// receiver) ends the accepting at once, said once; the wait goes on until
// its cancel.
TEST_F(SsoLogin, AListenerThatFailsForGoodEndsTheAccepting) {
  auto logs = quillory_testing::capture_logs("quillory_app::account", spdlog::level::warn);
  logs->take();
  rt::ManualClock clock;
  tcp::acceptor listener(app.runtime->executor(), {asio::ip::address_v4::loopback(), 0});
  const int fd = listener.native_handle();
  sso::CancelSender cancel;
  auto waiting = wait_on(std::move(listener), clock, cancel);
  ASSERT_TRUE(clock.wait_for_timers(1));
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept now fails with EINVAL, every time
  const std::string stopped = "account: the SSO redirect receiver stopped accepting (error: Invalid argument)";
  ASSERT_TRUE(quillory_testing::eventually([&] { return logs->contains(stopped); }));
  EXPECT_EQ(logs->take(), std::vector<std::string>{stopped});
  EXPECT_EQ(clock.pending_timers(), 1u);  // the deadline alone
  expect_cancelled(cancel, waiting);
  EXPECT_TRUE(logs->take().empty());
}

TEST_F(SsoLogin, AnInvalidServerStartsNoBrowserAndCancelsNothing) {
  auto first = start();
  wait_opened(1);
  auto bad = start("https://[::1").block();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "The address of the account server is not valid.");
  auto clear = start("http://account.invalid").block();  // clear text beyond loopback: never opened
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().detail, "Cannot reach the account server (the account server must use https).");
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(follow(opened().at(0)).status, 200);
  ASSERT_TRUE(first.block());
}

TEST_F(SsoLogin, TheDeadlineIsItsParameter) {
  EXPECT_EQ(sso::kWaitLimit, std::chrono::seconds(300));
  rt::ManualClock clock;
  auto login = start("", clock, std::chrono::seconds(1));
  wait_opened(1);
  clock.wait_for_timers(1);
  clock.advance(std::chrono::seconds(1));
  auto outcome = login.block();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail, "The sign-in took too long. Try again.");
}

TEST_F(SsoLogin, WithoutABrowserProgramTheAttemptFailsAndIsForgotten) {
  ScopedEnv no_path("PATH", (tools.dir() / "none").string());
  auto outcome = start().block();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().detail.starts_with("Cannot open the browser (")) << outcome.error().detail;
}

TEST_F(SsoLogin, DiscoveryPassesTheAnswerAndTurns404IntoNoSso) {
  auto found = app.runtime->block_on(sso::discover(app.server->url(), " ada@example.test "));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["sso"], true);
  EXPECT_EQ(auth->bodies("/v1/auth/sso/discover").at(0), json::Value({{"email", "ada@example.test"}}));
  auth->set_discover(Reply::error(404, "no org"));
  found = app.runtime->block_on(sso::discover(app.server->url(), "x"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, json::Value({{"org", nullptr}, {"required", false}, {"sso", false}}));
  auth->set_discover(Reply::error(500, "down"));
  found = app.runtime->block_on(sso::discover(app.server->url(), "x"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().status, 500);
}

}  // namespace
