// The online loop against the relay double and the scripted account server,
// in the test program's own network namespace (loopback only).

#include "desktop_helper/unix/host/run.h"
#include "desktop_helper/unix/host/supervisor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/crypto/identity.h"
#include "desktop_helper/unix/host/enrolled_machine_test_support.h"
#include "testing/eventually.h"
#include "testing/host_account_api.h"
#include "testing/log_capture.h"
#include "testing/relay/relay_double.h"
#include "testing/temp_dir.h"

namespace quillory_desktop_helper::unix::host {
namespace {

namespace node = quillory_core::connection::node;
namespace relay = quillory_testing::relay;
using namespace std::chrono_literals;
using quillory_testing::eventually;
using udp = asio::ip::udp;

constexpr char kOnline[] = "host: online with the machine identity id=100000001";
constexpr char kOffline[] = "host: offline";
constexpr char kRefused[] = "host: the relay refused the key; a new key";
constexpr char kRemoved[] = "host: the account removed this machine; the enrollment ends";
constexpr char kSilent[] = "host: relay not reachable error=relay did not respond (is it reachable?)";

TEST(RelayAddress, AppendsTheDefaultPortUnlessADecimalPortFollowsTheLastColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example:21117", "relay.example:21117"},
      {"relay.example:+21117", "relay.example:+21117"},
      {"relay.example:0", "relay.example:0"},
      {"relay.example:65535", "relay.example:65535"},
      {"relay.example", "relay.example:21116"},
      {"relay.example:", "relay.example::21116"},
      {"relay.example:http", "relay.example:http:21116"},
      {"relay.example:65536", "relay.example:65536:21116"},
      {"relay.example:+", "relay.example:+:21116"},
      {"relay.example:-1", "relay.example:-1:21116"},
      {"relay.example:99999999999999999999", "relay.example:99999999999999999999:21116"},
      {"::1", "::1"},
      {"[::1]:9", "[::1]:9"},
      {"", ":21116"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay_address(in), out) << in;
}

class TestBackend final : public Backend {
 public:
  std::string host_name() override { return "unattended"; }
  ScreenSize screen_size() override { return {}; }
  std::unique_ptr<Capturer> capturer() override { return nullptr; }
  std::unique_ptr<InputSink> input() override { return nullptr; }
};

// Sessions served by the test: each waits until it is cancelled.
struct Served {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  int drop_first = 0;  // these first sessions end at once
};

struct CountEnd {
  std::shared_ptr<Served> served;
  ~CountEnd() { served->ended++; }
};

asio::awaitable<void> hold_session(std::shared_ptr<Served> served, std::shared_ptr<Ctx>,
                                   quillory_core::connection::session::IncomingSession incoming) {
  const int number = ++served->started;
  CountEnd guard{served};
  if (number <= served->drop_first) co_return;  // refused at once, like a session that had ended
  auto session = std::move(incoming).accept();
  rt::Notify never;
  co_await never.notified();
}

relay::Endpoint closed_port() { return {asio::ip::make_address("127.0.0.1"), 9}; }

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(quillory_desktop_helper::testing::open_enrolled(dir.path(), machine));
    logs->take();
  }
  void TearDown() override {
    if (task) {
      stop_tx.send(true);
      (void)task.block();
    }
  }

  void start_relay(relay::RelayOptions options = {}) {
    auto started = relay::RelayDouble::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    relay_double = std::move(*started);
  }
  std::string relay_text() const { return relay_double->addr().address().to_string() + ":" +
                                          std::to_string(relay_double->addr().port()); }

  // Spawns the life with the registration on `clock`.
  void start(rt::Clock& clock) {
    auto [tx, rx] = rt::Watch<bool>::make(false);
    stop_tx = std::move(tx);
    task = rt::spawn(runtime, run(machine, std::move(rx), hosting, backend, env_on(clock)), "host-run");
  }

  RunEnv env_on(rt::Clock& clock) {
    RunEnv env;
    env.api = api;
    env.runtime = &runtime;
    env.clock = &clock;
    env.map_targets = {.ssdp = closed_port(), .gateway = closed_port()};
    auto served_ref = served;
    env.serve = [served_ref](std::shared_ptr<Ctx> ctx, quillory_core::connection::session::IncomingSession s) {
      return hold_session(served_ref, std::move(ctx), std::move(s));
    };
    return env;
  }

  void finish() {
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    (void)task.block();
    task = {};
  }

  bool logged(const std::string& line) {
    auto all = logs->lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // The relay keys of the Registers the relay received, in order.
  std::vector<std::string> keys_seen() const {
    std::vector<std::string> out;
    for (const auto& r : relay_double->received())
      if (r.kind == relay::Received::Kind::Register && r.auth && r.auth->relay_key) out.push_back(*r.auth->relay_key);
    return out;
  }

  // Lets the next registration wait or back-off run out on the manual clock
  // and returns how long it was.
  rt::Clock::duration next_wait(rt::ManualClock& clock) {
    EXPECT_TRUE(clock.wait_for_timers(1));
    auto deadline = clock.next_deadline();
    if (!deadline) return {};
    const auto wait = *deadline - clock.now();
    clock.advance(wait);
    return wait;
  }

  quillory_testing::TempDir dir;
  rt::ManualClock manual;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Machine> machine;
  std::shared_ptr<quillory_testing::ScriptedAccountApi> api = std::make_shared<quillory_testing::ScriptedAccountApi>();
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<std::atomic<bool>> hosting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Served> served = std::make_shared<Served>();
  std::unique_ptr<relay::RelayDouble> relay_double;
  rt::WatchSender<bool> stop_tx;
  rt::Task<void> task;
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_desktop_helper::unix::host");
};

TEST_F(RunTest, StartUpFailuresEndTheLifeWithTheirOwnMessageAndNoOffline) {
  using quillory_testing::ScriptedAccountApi;
  struct Case {
    const char* name;
    ScriptedAccountApi::RelayAnswer answer;
    std::vector<std::string> lines;
    bool enrolled_after;
  };
  const std::vector<Case> cases = {
      {"removed", std::unexpected(ApiError{ApiRemoved{}}), {kRemoved}, false},
      {"failed", std::unexpected(ApiError{ApiFailed{.text = "account server: 503", .status = 503}}),
       {"host: no relay key error=account server: 503"}, true},
      {"bare IPv6 relay", RelayAccess{.address = "::1", .key = "k"}, {"host: cannot resolve the relay address=::1"},
       true},
      {"bracket not closed", RelayAccess{.address = "[::1:9", .key = "k"},
       {"host: cannot resolve the relay address=[::1:9"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine->enroll("http://127.0.0.1:9", "token", "user", true));
    logs->take();
    api->push_relay_key(c.answer);
    start(rt::system_clock());
    finish();
    EXPECT_EQ(logs->take(), c.lines);
    EXPECT_EQ(machine->enrollment().has_value(), c.enrolled_after);
    EXPECT_FALSE(hosting->load());
  }
}

TEST_F(RunTest, NotEnrolledEndsAtOnceWithoutAMessageOrAnAccountCall) {
  ASSERT_TRUE(machine->unenroll());
  logs->take();
  start(rt::system_clock());
  finish();
  EXPECT_TRUE(logs->take().empty());
  EXPECT_EQ(api->relay_key_calls(), 0);
}

TEST_F(RunTest, ASilentRelayGivesWaitsOfTwoToSixtySeconds) {
  start_relay();
  relay_double->set_silent(true);
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  start(manual);
  std::vector<rt::Clock::duration> backoffs;
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EQ(next_wait(manual), std::chrono::seconds(3)) << "the registration's own wait, attempt " << attempt;
    ASSERT_TRUE(eventually([&] { return std::ranges::count(logs->lines(), std::string(kSilent)) == attempt + 1; }));
    backoffs.push_back(next_wait(manual));
  }
  const std::vector<rt::Clock::duration> expected = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(backoffs, expected);
  EXPECT_FALSE(hosting->load());
  stop_tx.send(true);
  finish();
  EXPECT_TRUE(logged(kOffline));
  EXPECT_FALSE(logged(kOnline));
}

TEST_F(RunTest, AKeyRefusalFetchesOneNewKeyAndRegistersWithItAfterTheBackOff) {
  start_relay({.auth = relay::AuthMode::KeyOnly, .relay_key = "k2"});
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  api->push_relay_key(RelayAccess{.address = "ignored.invalid", .key = "k2"});
  start(manual);
  ASSERT_TRUE(eventually([&] { return logged(kRefused); }));
  EXPECT_EQ(next_wait(manual), 2s);
  ASSERT_TRUE(eventually([&] { return logged(kOnline); })) << ::testing::PrintToString(logs->lines());
  EXPECT_TRUE(hosting->load());
  EXPECT_EQ(api->relay_key_calls(), 2);
  EXPECT_EQ(keys_seen(), (std::vector<std::string>{"k1", "k2"}));
  stop_tx.send(true);
  finish();
  EXPECT_FALSE(hosting->load());
  auto lines = logs->take();
  EXPECT_EQ(std::ranges::count(lines, std::string(kRefused)), 1);
  EXPECT_EQ(lines.back(), kOffline);
}

TEST_F(RunTest, RemovedAfterARefusalUnenrolsSilentlyAndTearsDown) {
  start_relay({.auth = relay::AuthMode::KeyOnly, .relay_key = "other"});
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  api->push_relay_key(std::unexpected(ApiError{ApiRemoved{}}));
  start(manual);
  finish();
  EXPECT_EQ(logs->take(), (std::vector<std::string>{kRefused, kOffline}));
  EXPECT_FALSE(machine->enrollment());
  EXPECT_FALSE(hosting->load());
}

TEST_F(RunTest, AFailedNewKeyKeepsTheOldOneAndBacksOff) {
  start_relay({.auth = relay::AuthMode::KeyOnly, .relay_key = "k1-not"});
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  api->push_relay_key(std::unexpected(ApiError{ApiFailed{.text = "no answer"}}));
  start(manual);
  ASSERT_TRUE(eventually([&] { return logged("host: no relay key error=no answer"); }));
  EXPECT_EQ(next_wait(manual), 2s);
  ASSERT_TRUE(eventually([&] { return keys_seen().size() >= 2; }));
  EXPECT_EQ(keys_seen()[1], "k1");
}

TEST_F(RunTest, AStopDuringTheFirstKeyRequestNeverGoesOnline) {
  start_relay();
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  api->hold_relay_key = true;
  start(rt::system_clock());
  ASSERT_TRUE(eventually([&] { return api->relay_key_calls() == 1; }));
  stop_tx.send(true);
  api->release();
  finish();
  EXPECT_EQ(logs->take(), std::vector<std::string>{kOffline});
  EXPECT_FALSE(hosting->load());
}

TEST_F(RunTest, AStopWhileRegisteredCancelsEverySessionAndGoesOffline) {
  start_relay();
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  // The first session ends at once: the loop goes on accepting.
  served->drop_first = 1;
  start(rt::system_clock());
  ASSERT_TRUE(eventually([&] { return logged(kOnline); }));
  EXPECT_TRUE(hosting->load());

  // Three viewers through the relay's rendezvous.
  std::vector<std::shared_ptr<node::Node>> viewers;
  std::vector<quillory_core::connection::session::Session> sessions;
  for (int i = 0; i < 3; ++i) {
    auto viewer = node::Node::bind_with_identity_creds(runtime, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                       relay_double->addr(), quillory_core::crypto::Identity::generate(),
                                                       {}, "viewer", quillory_core::config::NetworkMode::Auto);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(runtime.block_on((*viewer)->register_at_relay()));
    auto s = runtime.block_on((*viewer)->connect_with(*quillory_proto::DeviceId::create(100'000'001), std::nullopt, true));
    ASSERT_TRUE(s) << quillory_core::connection::to_string(s.error());
    sessions.push_back(std::move(*s));
    viewers.push_back(*viewer);
  }
  ASSERT_TRUE(eventually([&] { return served->started == 3 && served->ended == 1; }));

  stop_tx.send(true);
  finish();
  EXPECT_EQ(served->ended, 3);
  EXPECT_FALSE(hosting->load());
  auto lines = logs->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kOffline);
}

TEST_F(RunTest, TheSupervisorBringsTheHostOnlineAndALeaseTakesItOffUntilItEnds) {
  start_relay();
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  api->push_relay_key(RelayAccess{.address = relay_text(), .key = "k1"});
  const RunEnv env = env_on(rt::system_clock());
  Supervisor::Start start_life = [env](std::shared_ptr<Machine> m, rt::WatchReceiver<bool> stop,
                                       std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Backend> b) {
    return run(std::move(m), std::move(stop), std::move(flag), std::move(b), env);
  };
  auto online_lines = [&] {
    return std::ranges::count_if(logs->lines(), [](const std::string& l) {
      return l.starts_with("host: online with the machine identity id=");
    });
  };
  {
    Supervisor sup(runtime, machine, hosting, backend, start_life, manual);
    manual.advance(20s);
    sup.pass();
    ASSERT_TRUE(eventually([&] { return online_lines() == 1; }));
    EXPECT_TRUE(machine->info(hosting->load()).hosting);

    ASSERT_TRUE(machine->lease(std::nullopt));
    sup.pass();  // returns once the life has torn down
    EXPECT_FALSE(machine->info(hosting->load()).hosting);
    EXPECT_TRUE(logged(kOffline));

    machine->end_lease();
    sup.pass();
    ASSERT_TRUE(eventually([&] { return online_lines() == 2; }));
    EXPECT_TRUE(hosting->load());
    EXPECT_EQ(api->relay_key_calls(), 2);
  }
  // The supervisor's end cancels the life it ran.
}

}  // namespace
}  // namespace quillory_desktop_helper::unix::host
