// Port forwards against a scripted host on a real node, reached by the
// address of a veth device in the test's own network namespace. The host
// answers the authentication and the capability query as its script says
// and runs the real host engine, whose one service is a loopback echo
// server; its timeouts run on a manual clock the test moves.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "app/shared/i18n/i18n.h"
#include "app/viewer/connect/lan_host_test_support.h"
#include "app/viewer/forward/forward.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/account/account_app.h"
#include "testing/eventually.h"
#include "testing/scripted_host.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::forward {
namespace {

namespace engine = quillory_core::forward;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using tcp = asio::ip::tcp;

constexpr connect::test::Lan kLan{
    .dev = "qf", .near = "10.91.0.1/24", .far = "10.91.0.2", .far_cidr = "10.91.0.2/24", .moved = "10.91.1.1/24"};
// A slow machine's worth of connecting and authenticating.
constexpr auto kConnected = 20s;

std::string t(std::string_view key) { return std::string(i18n::t(key)); }

using quillory_testing::scripted_host::echo_server;
using quillory_testing::scripted_host::Script;
using quillory_testing::scripted_host::Seen;
using quillory_testing::scripted_host::serve_all;

class ScriptedHost : public connect::test::LanSuite<kLan> {
 protected:
  void SetUp() override {
    state_.account = &own_account_;
    ASSERT_NO_FATAL_FAILURE(lan_.start(state_, env_, dir_.path()));
    env_.clock = &clock_;
    env_.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + payload);
    };
    env_.ports_file = dir_.path() / "forwards.json";
    echo_.open(tcp::v4());
    echo_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    echo_.listen();
    echo_task_ = rt::spawn(runtime_, echo_server(&echo_, &echo_conns_), "echo-server");
  }
  void TearDown() override {
    clear(forwards_);
    forwards_.stop();
    if (serving_) (void)runtime_.block_on(serving_.stop());
    (void)runtime_.block_on(echo_task_.stop());
    echo_conns_.clear();
    connect::test::LanHost::go_offline(state_);
  }

  std::string target() const { return lan_.target(); }
  void host_with(Script script) {
    serving_ = rt::spawn(runtime_, serve_all(lan_.host(), std::move(script), seen_, echo_.local_endpoint(), &clock_),
                         "scripted-host");
  }
  bool host_saw_bye() {
    std::lock_guard lock(seen_->mu);
    return seen_->bye;
  }
  int sessions() {
    std::lock_guard lock(seen_->mu);
    return seen_->sessions;
  }
  std::expected<Opened, std::string> open(Counter counter = std::make_shared<std::atomic<std::uint64_t>>(0),
                                          std::shared_ptr<Status> status = nullptr) {
    return runtime_.block_on(open_session(forwards_, env_, target(), std::move(counter), std::move(status)));
  }
  // The listener task of a forward opened now, registered as `key`.
  std::uint16_t start_serving(const std::string& key) {
    status_ = std::make_shared<Status>();
    counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto opened = open(counter_, status_);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return 0;
    tcp::acceptor listener(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    status_->value.state = opened->relayed ? "relay" : "direct";
    auto task = rt::spawn(runtime_,
                          forward::serve(forwards_, env_, std::move(listener), target(), "echo", status_,
                                         counter_, std::move(opened->live)),
                          "forward-listener");
    insert(forwards_, key,
           Fwd{.device_id = "dev", .device_name = "", .service = "echo", .label = "echo", .status = status_,
               .connections = counter_, .task = std::move(task), .port = port});
    return port;
  }
  // A round trip through the forward on a new connection; the text echoed.
  std::string round_trip(std::uint16_t port, const std::string& text, tcp::socket* keep = nullptr) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return "connect: " + ec.message();
    asio::write(s, asio::buffer(text), ec);
    if (ec) return "write: " + ec.message();
    // The resends of the session run on the manual clock: a datagram lost on a busy machine goes
    // out again only when time moves. A reply that keeps waiting moves it on, as time would, in
    // steps well inside the session's silence limit. A guard ends a hang, far beyond a healthy run;
    // no timing is judged.
    std::string got;
    const auto started = std::chrono::steady_clock::now();
    auto last_step = started;
    while (got.size() < text.size()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - started > 60s) return "read: no answer";
      if (now - started > 2s && now - last_step > 1s) {
        clock_.advance(std::chrono::milliseconds(engine::kOpenResendMs));
        last_step = now;
      }
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(s.native_handle(), buf, std::min(sizeof buf, text.size() - got.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("read: ") + std::strerror(errno);
      if (n == 0) return "read: " + asio::error::make_error_code(asio::error::eof).message();
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (keep) *keep = tcp::socket(io);
    return got;
  }
  StatusValue status() { return status_->get(); }
  // The host holds its authentication answers from now until release_answers.
  void hold_answers() {
    std::lock_guard lock(seen_->mu);
    seen_->hold = true;
  }
  void release_answers() {
    {
      std::lock_guard lock(seen_->mu);
      seen_->hold = false;
    }
    seen_->release.notify_one();
  }
  int holding() {
    std::lock_guard lock(seen_->mu);
    return seen_->holding;
  }
  int answered() {
    std::lock_guard lock(seen_->mu);
    return seen_->answered;
  }
  std::size_t event_count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // A forward whose first session has ended for the host's silence.
  std::uint16_t idle_forward() {
    host_with({.answers_pings = false});
    const std::uint16_t port = start_serving("dev/echo");
    if (port == 0) return 0;
    if (!after_time([&] { return status().state == "idle"; })) return 0;
    // The host is done with that session before the next one comes.
    if (!eventually([&] { return host_saw_bye(); }, kConnected)) return 0;
    return port;
  }
  // Moves the manual clock until `pred` holds.
  template <class Pred>
  bool after_time(Pred pred) {
    return eventually([&] {
      clock_.advance(1s);
      return pred();
    }, kConnected, 20ms);
  }

  // Before the runtime: its tasks use them until it has gone.
  rt::ManualClock clock_;
  quillory_testing::TempDir dir_;
  quillory::account::Account own_account_;  // signed out, not a guest
  state::AppState state_;
  std::mutex mu_;
  std::vector<std::string> events_;
  rt::Runtime runtime_{{.worker_threads = 2, .name = "forward-test"}};
  connect::test::LanHost lan_{runtime_, kLan};
  Forwards forwards_{runtime_.executor()};  // stopped before the runtime goes
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  tcp::acceptor echo_{runtime_.executor()};
  std::vector<rt::Task<void>> echo_conns_;
  rt::Task<void> echo_task_;
  rt::Task<void> serving_;
  std::shared_ptr<Status> status_;
  Counter counter_;
  Env env_;
};

TEST_F(ScriptedHost, TheHostsAnswersDecideTheOpening) {
  struct Case {
    const char* name;
    Script script;
    std::string error;
    bool bye;
  };
  const Case cases[] = {
      {"a password wanted", {.auth = Script::Auth::NeedPassword}, t("forward.needPassword"), true},
      {"denied", {.auth = Script::Auth::Deny}, t("err.denied"), true},
      {"no forward feature", {.features = {"mos", "terminal"}}, t("forward.oldHost"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = std::make_shared<Seen>();
    ASSERT_NO_FATAL_FAILURE(lan_.rebind_host());
    host_with(c.script);
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_TRUE(eventually([&] { return host_saw_bye(); }, kConnected));
    serving_ = {};
  }
}

// A Forwards' stop ends the pumps it keeps, and only those, before it returns.
TEST_F(ScriptedHost, StoppingForwardsEndsItsOwnSessionsBeforeItReturns) {
  host_with({});
  Forwards other(runtime_.executor());
  auto opened =
      runtime_.block_on(open_session(other, env_, target(), std::make_shared<std::atomic<std::uint64_t>>(0)));
  ASSERT_TRUE(opened) << opened.error();
  // `ended` fires as its sender goes: Empty while the pump runs, Closed once it has ended.
  forwards_.stop();
  EXPECT_EQ(opened->live.ended.try_recv().error(), rt::OneshotError::Empty)
      << "another's stop ended the session";
  other.stop();
  EXPECT_EQ(opened->live.ended.try_recv().error(), rt::OneshotError::Closed)
      << "the pump outlived its owner's stop";
}

TEST_F(ScriptedHost, AHostThatDoesNotAuthenticateTimesOutWithoutBye) {
  host_with({.auth = Script::Auth::Silent});
  auto opening = rt::spawn(
      runtime_, open_session(forwards_, env_, target(), std::make_shared<std::atomic<std::uint64_t>>(0)),
      "open");
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }, kConnected));
  ASSERT_TRUE(after_time([&] { return opening.is_finished(); }));
  auto opened = opening.block();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), t("forward.timeout"));
  EXPECT_FALSE(host_saw_bye());
}

TEST_F(ScriptedHost, NoCapabilitiesCountAsAnOldHost) {
  host_with({.features = {}});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), t("forward.oldHost"));
}

TEST_F(ScriptedHost, OfflineIsRefusedAtOnce) {
  connect::test::LanHost::go_offline(state_);
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "go online first");
}

TEST_F(ScriptedHost, ConnectionsGoThroughAndASilentHostLeavesTheForwardIdleUntilTheNext) {
  host_with({.answers_pings = false});
  const std::uint16_t port = start_serving("dev/echo");
  ASSERT_NE(port, 0);
  EXPECT_EQ(status().state, "direct");
  EXPECT_EQ(round_trip(port, "through the forward"), "through the forward");

  // The host stops answering: 6 s later the session is over.
  ASSERT_TRUE(after_time([&] { return status().state == "idle"; }));
  EXPECT_EQ(counter_->load(), 0u);
  EXPECT_TRUE(eventually([&] { return host_saw_bye(); }));

  // The next connection opens a new session on its own, taken by the
  // listener at once: nothing waits for the clock to move.
  tcp::socket waiting(runtime_.executor());
  waiting.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  EXPECT_TRUE(eventually([&] { return status().state != "idle"; }, kConnected)) << status().state;
  EXPECT_EQ(round_trip(port, "again"), "again");
  EXPECT_EQ(status().state, "direct");
  EXPECT_EQ(sessions(), 2);
  std::lock_guard lock(mu_);
  const std::vector<std::string> want{"forwards-changed null", "forwards-changed null", "forwards-changed null"};
  EXPECT_EQ(events_, want) << "idle, connecting, direct";
}

TEST_F(ScriptedHost, AHostGoneLeavesTheForwardInErrorAndRegistered) {
  host_with({});
  const std::uint16_t port = start_serving("dev/echo");
  ASSERT_NE(port, 0);
  // The host's node goes: its session ends, and nothing answers a new one.
  serving_ = {};
  lan_.drop_host();
  ASSERT_TRUE(after_time([&] { return status().state == "idle"; }));
  const std::string answer = round_trip(port, "x");
  EXPECT_NE(answer, "x");
  EXPECT_EQ(status().state, "error");
  EXPECT_TRUE(status().error && !status().error->empty());
  EXPECT_TRUE(contains(forwards_, "dev/echo"));
}

TEST_F(ScriptedHost, AConnectionTheHostRefusesShowsItsReasonUntilOneGoesThrough) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // the host's check
    bool target_down;                    // the host's service does not listen
    std::string reason;
  };
  const Case cases[] = {
      {"a view-only session", "refused", false, "refused"},
      {"the service does not listen", std::nullopt, true, "target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A port nothing listens on until the service comes up below.
    tcp::acceptor down(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint down_at = down.local_endpoint();
    down.close();
    seen_ = std::make_shared<Seen>();
    seen_->forward_refusal = c.refusal;
    ASSERT_NO_FATAL_FAILURE(lan_.rebind_host());
    serving_ = rt::spawn(runtime_, serve_all(lan_.host(), {}, seen_, c.target_down ? down_at : echo_.local_endpoint(), &clock_),
                         "scripted-host");
    const std::uint16_t port = start_serving("dev/echo");
    ASSERT_NE(port, 0);
    ASSERT_EQ(status().state, "direct");
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }

    EXPECT_NE(round_trip(port, "refused"), "refused");
    ASSERT_TRUE(eventually([&] { return status().state == "error"; }, kConnected)) << status().state;
    EXPECT_EQ(status().error, c.reason);
    const json::Value view = list_view(forwards_)["forwards"][0];
    EXPECT_EQ(view["status"], "error");
    EXPECT_EQ(view["error"], c.reason);
    EXPECT_EQ(counter_->load(), 0u);
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(events_, std::vector<std::string>{"forwards-changed null"});
    }

    // The host lets the next one through, on the same session.
    std::vector<rt::Task<void>> up_conns;
    tcp::acceptor up(runtime_.executor());
    rt::Task<void> up_task;
    if (c.target_down) {
      up.open(tcp::v4());
      up.set_option(tcp::acceptor::reuse_address(true));
      up.bind(down_at);
      up.listen();
      up_task = rt::spawn(runtime_, echo_server(&up, &up_conns), "echo-server");
    } else {
      std::lock_guard lock(seen_->mu);
      seen_->forward_refusal.reset();
    }
    EXPECT_EQ(round_trip(port, "through"), "through");
    EXPECT_EQ(status(), (StatusValue{.state = "direct", .error = std::nullopt}));
    EXPECT_EQ(sessions(), 1);
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(events_, (std::vector<std::string>{"forwards-changed null", "forwards-changed null"}))
          << "error, then direct again";
    }
    clear(forwards_);
    serving_ = {};
    if (up_task) (void)runtime_.block_on(up_task.stop());
    up_conns.clear();
  }
}

TEST_F(ScriptedHost, ANetworkChangeEndsTheSession) {
  host_with({});
  const std::uint16_t port = start_serving("dev/echo");
  ASSERT_NE(port, 0);
  lan_.move();
  ASSERT_TRUE(eventually([&] { return status().state == "idle"; }, kConnected));
  EXPECT_TRUE(eventually([&] { return host_saw_bye(); }));
  EXPECT_EQ(counter_->load(), 0u);
  EXPECT_TRUE(contains(forwards_, "dev/echo"));
}

TEST_F(ScriptedHost, ConnectionsMadeWhileASessionOpensAreServedByIt) {
  const std::uint16_t port = idle_forward();
  ASSERT_NE(port, 0);
  hold_answers();
  auto first = std::async(std::launch::async, [&] { return round_trip(port, "first"); });
  ASSERT_TRUE(eventually([&] { return holding() == 1 && status().state == "connecting"; }, kConnected));
  auto second = std::async(std::launch::async, [&] { return round_trip(port, "second"); });
  release_answers();
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), "second");
  EXPECT_EQ(sessions(), 2) << "one new session serves both";
  EXPECT_EQ(status().state, "direct");
}

TEST_F(ScriptedHost, AStopWhileASessionOpensChangesNoStatus) {
  const std::uint16_t port = idle_forward();
  ASSERT_NE(port, 0);
  hold_answers();
  auto waiting = std::async(std::launch::async, [&] { return round_trip(port, "never"); });
  ASSERT_TRUE(eventually([&] { return holding() == 1 && status().state == "connecting"; }, kConnected));
  const std::size_t before = event_count();
  (void)stop(forwards_, env_, "dev/echo");
  EXPECT_NE(waiting.get(), "never") << "the waiting connection is closed with its task";
  release_answers();
  ASSERT_TRUE(eventually([&] { return answered() == 2; }, kConnected));
  EXPECT_EQ(status().state, "connecting");
  EXPECT_EQ(event_count(), before + 1) << "only the stop's own event";
  EXPECT_FALSE(contains(forwards_, "dev/echo"));
}

TEST_F(ScriptedHost, AStoppedForwardsPortRefusesAConnectionAtOnce) {
  host_with({});
  const std::uint16_t port = start_serving("dev/echo");
  ASSERT_NE(port, 0);
  EXPECT_EQ(runtime_.block_on(stop_and_wait(forwards_, env_, "dev/echo")).dump(), R"({"forwards":[]})");
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "the listener was still open after the stop";
}

// forward_start with the account double's device list.
class ForwardStart : public ScriptedHost {
 protected:
  void SetUp() override {
    ScriptedHost::SetUp();
    state_.account = &account_.account;
    account_.set_signed_in(R"("user": {"id": "u1"})");
    devices_ = json::Value::array({{{"id", "dev-1"}, {"name", "NAS box"}, {"relay_id", target()}}});
    account_.server->route("GET", "/v1/devices", [this](const quillory_testing::account::Request&) {
      std::lock_guard lock(mu_);
      return quillory_testing::account::Reply::json({{"devices", devices_}});
    });
  }
  void set_devices(json::Value d) {
    std::lock_guard lock(mu_);
    devices_ = std::move(d);
  }
  std::expected<json::Value, account::CmdError> start(std::string label = "NAS") {
    return runtime_.block_on(forward_start(forwards_, env_, "dev-1", "svc-1", std::move(label)));
  }
  std::size_t asked() { return account_.server->count("GET", "/v1/devices"); }
  std::size_t changes() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "forwards-changed null"));
  }

  quillory_testing::account::AccountApp account_;
  json::Value devices_;
};

TEST_F(ForwardStart, ADeviceWithoutAUsableRelayIdIsNotFound) {
  struct Case {
    const char* name;
    json::Value devices;
  } cases[] = {
      {"no such device", json::Value::array({{{"id", "dev-2"}, {"relay_id", "123456789"}}})},
      {"no relay id", json::Value::array({{{"id", "dev-1"}}})},
      {"an empty relay id", json::Value::array({{{"id", "dev-1"}, {"relay_id", ""}}})},
      {"a number", json::Value::array({{{"id", "dev-1"}, {"relay_id", 123456789}}})},
      {"an empty list", json::Value::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_devices(c.devices);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail, t("forward.noDevice"));
    EXPECT_EQ(started.error().status, std::nullopt);
  }
  EXPECT_EQ(list_view(forwards_)["forwards"].size(), 0u);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ForwardStart, GuestModeIsRefusedWithItsText) {
  account_.set_account(R"("guest": true)");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().detail, t("err.guestConnect"));
  EXPECT_EQ(asked(), 0u);
}

TEST_F(ForwardStart, AStartRegistersOnceAndRemembersItsPort) {
  host_with({});
  auto started = start("NAS\tbox\n" + std::string(100, 'x'));
  ASSERT_TRUE(started) << started.error().detail;
  const json::Value view = (*started)["forwards"][0];
  EXPECT_EQ(view["key"], "dev-1/svc-1");
  EXPECT_EQ(view["device_name"], "NAS box");
  EXPECT_EQ(view["status"], "direct");
  EXPECT_EQ(view["label"], "NASbox" + std::string(74, 'x'));
  const auto port = view["port"].get<std::uint16_t>();
  EXPECT_EQ(forwards_.saved_port(env_, "dev-1/svc-1"), port);
  EXPECT_EQ(changes(), 1u);

  // The same key again: the list as it is, no request, no event.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, list_view(forwards_));
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(changes(), 1u);

  // Stopped and started again: the remembered port, the file not rewritten.
  (void)stop(forwards_, env_, "dev-1/svc-1");
  const auto written = std::filesystem::last_write_time(env_.ports_file);
  std::filesystem::last_write_time(env_.ports_file, written - std::chrono::hours(1));
  auto restarted = start();
  ASSERT_TRUE(restarted) << restarted.error().detail;
  EXPECT_EQ((*restarted)["forwards"][0]["port"], port);
  EXPECT_EQ(std::filesystem::last_write_time(env_.ports_file), written - std::chrono::hours(1));
}

TEST_F(ForwardStart, ATakenRememberedPortIsReplacedAndStored) {
  host_with({});
  tcp::acceptor squatter(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = squatter.local_endpoint().port();
  forwards_.save_port(env_, "dev-1/svc-1", taken);
  auto started = start();
  ASSERT_TRUE(started) << started.error().detail;
  const auto port = (*started)["forwards"][0]["port"].get<std::uint16_t>();
  EXPECT_NE(port, taken);
  EXPECT_EQ(forwards_.saved_port(env_, "dev-1/svc-1"), port);
}

TEST(ConnectionCount, NeverGoesBelowZero) {
  Counter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto on_event = connection_events(counter);
  on_event({engine::Event::Opened{.id = 1, .service = "s"}});
  on_event({engine::Event::Closed{.id = 1, .reason = "closed"}});
  on_event({engine::Event::Closed{.id = 1, .reason = "closed"}});
  EXPECT_EQ(counter->load(), 0u);
  on_event({engine::Event::Opened{.id = 2, .service = "s"}});
  on_event({engine::Event::Refused{.id = 3, .service = "s", .reason = "unknown"}});
  EXPECT_EQ(counter->load(), 1u);
}

}  // namespace
}  // namespace quillory::forward
QUILLORY_GCC12_COROUTINE_FRAMES_END
