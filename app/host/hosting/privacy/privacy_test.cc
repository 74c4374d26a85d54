// Privacy control with a stand-in back-end and a manual clock: which
// requests start and stop a run, the refusals after the exit keys, failed
// and late starts, the state watch's reports, that the blocking forms run
// on the blocking pool in order, and what a shut-down does with them.
#include "app/host/hosting/privacy/privacy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace {

namespace privacy = quillory::host::privacy;
namespace backend = quillory::host::privacy::backend;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_testing::eventually;

constexpr char kTarget[] = "quillory_app::host::privacy";
constexpr char kRefused[] = "privacy mode refused: the person at this computer turned it off for this session";

// A back-end that records its starts and hands out their stop flags.
struct FakeBackend {
  std::mutex mu;
  bool available = true;
  std::optional<std::string> fail;  // the start error, when set
  std::vector<backend::StopFlag> runs;
  std::vector<bool> on_worker;  // whether each start ran on a runtime worker

  privacy::Backends backends() {
    return {.desktop = [] { return backend::Desktop::X11; },
            .available = [this](backend::Desktop) { return available; },
            .start = [this](backend::Run run) -> std::expected<void, std::string> {
              std::lock_guard lock(mu);
              runs.push_back(run.stop);
              on_worker.push_back(rt::on_runtime_worker());
              if (fail) return std::unexpected(*fail);
              return {};
            }};
  }
  std::size_t starts() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  std::size_t stops() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& r : runs) n += r->load();
    return n;
  }
};

class PrivacyControl : public ::testing::Test {
 protected:
  void SetUp() override { logs_->take(); }
  std::vector<std::string> lines() { return logs_->take(); }
  std::set<std::uint64_t> wanting() { return control_.state().wanting; }
  std::set<std::uint64_t> turned_off() { return control_.state().turned_off; }

  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs(kTarget);
  rt::ManualClock clock_;
  FakeBackend fake_;
  privacy::Control control_{fake_.backends(), clock_};
};

std::string refused(std::uint64_t sid) { return std::string(kRefused) + " (sid: " + std::to_string(sid) + ")"; }

TEST_F(PrivacyControl, TwoSessionsShareOneStartAndOneStop) {
  control_.set(1, true);
  control_.set(1, true);  // the same session again: one entry, no second start
  control_.set(2, true);
  EXPECT_EQ(fake_.starts(), 1u);
  EXPECT_EQ(wanting(), (std::set<std::uint64_t>{1, 2}));
  control_.set(1, false);
  EXPECT_EQ(fake_.stops(), 0u);  // the screens stay black for session 2
  control_.let_go(2);
  EXPECT_EQ(fake_.starts(), 1u);
  EXPECT_EQ(fake_.stops(), 1u);
  EXPECT_FALSE(control_.state().running);
  EXPECT_EQ(lines(), (std::vector<std::string>{"privacy mode on: black screens, no local input", "privacy mode off"}));
}

TEST_F(PrivacyControl, TheExitKeysRefuseTheirSessionsAndEveryoneForAMinute) {
  control_.set(1, true);  // A
  control_.set(2, true);  // B
  control_.local_exit();
  EXPECT_EQ(turned_off(), (std::set<std::uint64_t>{1, 2}));
  EXPECT_TRUE(wanting().empty());
  EXPECT_EQ(fake_.stops(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"privacy mode on: black screens, no local input",
                                               "privacy mode: turned off with the keys on this computer (sessions: 2)",
                                               "privacy mode off"}));
  struct Step {
    std::chrono::seconds since_exit;
    std::uint64_t sid;
    bool on;
    bool granted;
    std::vector<std::string> logged;
  };
  const std::vector<Step> steps = {
      {10s, 2, false, false, {}},              // dropping a request is never refused, nor logged
      {30s, 3, true, false, {refused(3)}},     // C, a new session: the minute after the keys
      {61s, 3, true, true, {"privacy mode on: black screens, no local input"}},
      {120s, 1, true, false, {refused(1)}},    // A, whose request the keys ended
  };
  auto elapsed = 0s;
  for (const auto& s : steps) {
    clock_.advance(s.since_exit - elapsed);
    elapsed = s.since_exit;
    control_.set(s.sid, s.on);
    EXPECT_EQ(wanting().contains(s.sid), s.granted) << "sid " << s.sid << " at " << s.since_exit.count() << " s";
    EXPECT_EQ(lines(), s.logged) << "sid " << s.sid << " at " << s.since_exit.count() << " s";
  }
  EXPECT_EQ(fake_.starts(), 2u);
}

TEST_F(PrivacyControl, LetGoKeepsARefusalAndReleaseEndsIt) {
  control_.set(1, true);
  control_.local_exit();
  clock_.advance(privacy::kAfterExit + 1s);
  control_.let_go(1);
  EXPECT_EQ(turned_off(), (std::set<std::uint64_t>{1}));
  control_.set(1, true);
  EXPECT_TRUE(wanting().empty());
  control_.release(1);
  EXPECT_TRUE(turned_off().empty());
  control_.set(1, true);  // the id again, as a new session would have
  control_.set(4, true);  // and a new one
  EXPECT_EQ(wanting(), (std::set<std::uint64_t>{1, 4}));
}

TEST_F(PrivacyControl, AFailedStartDropsEveryRequestAndTheNextOneTriesAgain) {
  fake_.fail = "no screen here";
  control_.set(1, true);
  EXPECT_TRUE(wanting().empty());
  EXPECT_FALSE(control_.state().running);
  EXPECT_EQ(fake_.stops(), 1u);  // the flag of the failed start is set: a late run undoes itself
  EXPECT_EQ(lines(), (std::vector<std::string>{"privacy mode did not start (error: no screen here)"}));
  fake_.fail.reset();
  control_.set(2, true);
  EXPECT_EQ(fake_.starts(), 2u);
  EXPECT_EQ(wanting(), (std::set<std::uint64_t>{2}));
}

TEST_F(PrivacyControl, ALostBackendDropsTheRequestsWithoutRefusingThem) {
  control_.set(1, true);
  control_.backend_lost("the service closed the input grab");
  EXPECT_TRUE(wanting().empty());
  EXPECT_TRUE(turned_off().empty());
  EXPECT_EQ(fake_.stops(), 1u);
  control_.set(1, true);
  EXPECT_EQ(wanting(), (std::set<std::uint64_t>{1}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"privacy mode on: black screens, no local input",
                                               "privacy mode: the backend stopped (why: the service closed the input grab)",
                                               "privacy mode off", "privacy mode on: black screens, no local input"}));
}

// The start of a run that reports only after its wait has run out: the
// start fails, and the run, once it reports, finds its stop flag set.
TEST(PrivacyStart, AReportAfterTheWaitFindsItsRunStopped) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> undone{0};
  rt::ManualClock clock;
  privacy::Control control(
      {.desktop = [] { return backend::Desktop::X11; },
       .available = [](backend::Desktop) { return true; },
       .start =
           [&](backend::Run run) {
             return backend::start_thread(run, "late-run", 20ms, [&](const backend::Stop& stop, backend::Reporter& r) {
               std::unique_lock lock(mu);
               cv.wait(lock, [&] { return go; });
               r.report({});
               if (stop.requested()) ++undone;
             });
           }},
      clock);
  control.set(1, true);
  EXPECT_TRUE(control.state().wanting.empty());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return undone == 1; }));
}

TEST(PrivacyDesktop, TheEnvironmentChoosesTheBackend) {
  struct Case {
    const char* type;     // XDG_SESSION_TYPE; null: unset
    const char* wayland;  // WAYLAND_DISPLAY
    const char* current;  // XDG_CURRENT_DESKTOP
    const char* mutter;   // QUILLORY_PRIVACY_MUTTER
    const char* display;  // DISPLAY
    backend::Desktop want;
  };
  using D = backend::Desktop;
  const std::vector<Case> cases = {
      {"Wayland", nullptr, "ubuntu:GNOME", "1", ":0", D::Mutter},
      {"wayland", nullptr, "GNOME", "yes", ":0", D::None},
      {"wayland", nullptr, "ubuntu:GNOME", nullptr, ":0", D::None},
      {"wayland", nullptr, "KDE", "1", ":0", D::None},
      {"wayland", nullptr, "GNOME-Classic:GNOME", "1", nullptr, D::Mutter},
      {nullptr, "wayland-0", "KDE", "1", ":0", D::None},  // Wayland: DISPLAY is never used
      {"", "wayland-0", "GNOME", "1", ":0", D::Mutter},
      {"\xff\xfe", "wayland-0", "GNOME", "1", ":0", D::Mutter},  // not UTF-8: as if unset
      {"x11", "wayland-0", "GNOME", "1", ":0", D::X11},
      {"x11", nullptr, nullptr, nullptr, "", D::None},
      {"x11", nullptr, nullptr, nullptr, ":5", D::X11},
      {nullptr, "", nullptr, nullptr, ":5", D::X11},
      {nullptr, nullptr, nullptr, nullptr, nullptr, D::None},
  };
  auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    put("XDG_SESSION_TYPE", c.type);
    put("WAYLAND_DISPLAY", c.wayland);
    put("XDG_CURRENT_DESKTOP", c.current);
    put("QUILLORY_PRIVACY_MUTTER", c.mutter);
    put("DISPLAY", c.display);
    EXPECT_EQ(backend::desktop(), c.want) << (c.type ? c.type : "(unset)") << " " << (c.current ? c.current : "-")
                                          << " " << (c.mutter ? c.mutter : "-") << " " << (c.display ? c.display : "-");
  }
  // No back-end here: a start fails, and nothing is available.
  put("XDG_SESSION_TYPE", "wayland");
  put("QUILLORY_PRIVACY_MUTTER", "0");
  backend::x11::Table x11;
  auto started = backend::start({.stop = std::make_shared<std::atomic<bool>>(false), .notices = {}, .spawn = {}}, x11);
  EXPECT_EQ(started, std::unexpected(std::string("this desktop has no privacy mode")));
  EXPECT_FALSE(backend::available(D::None, x11));
}

class PrivacyWatch : public PrivacyControl {
 protected:
  using Queue = std::pair<rt::Sender<wire::DataMsg>, rt::Receiver<wire::DataMsg>>;
  // What the queue holds now, as the Privacy values.
  static std::vector<bool> drain(rt::Receiver<wire::DataMsg>& rx) {
    std::vector<bool> out;
    while (auto m = rx.try_recv()) {
      if (const auto* p = std::get_if<wire::data::Privacy>(&*m)) out.push_back(p->on);
    }
    return out;
  }
  // Moves the clock one watch pass and waits until the watch sleeps again.
  void pass(std::size_t sleepers = 1) {
    clock_.advance(privacy::kWatchPass);
    ASSERT_TRUE(clock_.wait_for_timers(sleepers));
  }
};

TEST_F(PrivacyWatch, ReportsAtOnceOnEveryChangeAndEveryFiveSeconds) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(8);
  auto [other_tx, other_rx] = rt::Channel<wire::DataMsg>::bounded(8);
  control_.spawn_state_watch(1, tx);
  control_.spawn_state_watch(2, other_tx);
  tx = {};
  other_tx = {};
  ASSERT_TRUE(clock_.wait_for_timers(2));
  EXPECT_EQ(drain(rx), std::vector<bool>{false});  // at once
  EXPECT_EQ(drain(other_rx), std::vector<bool>{false});
  control_.set(1, true);
  pass(2);
  EXPECT_EQ(drain(rx), std::vector<bool>{true});  // within one pass of the change
  EXPECT_EQ(drain(other_rx), std::vector<bool>{});  // session 2 did not ask: still false, unchanged
  // Unchanged: nothing more until five seconds after the last report.
  const auto quiet_passes = privacy::kRepeat / privacy::kWatchPass - 1;
  for (int i = 0; i < quiet_passes; ++i) pass(2);
  EXPECT_EQ(drain(rx), std::vector<bool>{});
  pass(2);
  EXPECT_EQ(drain(rx), std::vector<bool>{true});
  EXPECT_EQ(drain(other_rx), std::vector<bool>{false});
  control_.local_exit();
  pass(2);
  EXPECT_EQ(drain(rx), std::vector<bool>{false});
  // The queue closes: the watch ends at its next pass.
  rx.close();
  other_rx.close();
  clock_.advance(privacy::kWatchPass);
  EXPECT_TRUE(eventually([&] { return control_.threads_running() == 0; }));
}

TEST_F(PrivacyWatch, AFullQueueDropsTheReportAndTheNextPassTriesAgain) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1);
  ASSERT_TRUE(tx.try_send(wire::DataMsg(wire::data::Privacy{true})));  // fills it
  control_.spawn_state_watch(1, tx);
  tx = {};
  ASSERT_TRUE(clock_.wait_for_timers(1));
  ASSERT_TRUE(rx.try_recv());  // the filler: the first report found no room
  EXPECT_EQ(drain(rx), std::vector<bool>{});
  pass();
  EXPECT_EQ(drain(rx), std::vector<bool>{false});
  rx.close();
  clock_.advance(privacy::kWatchPass);
  EXPECT_TRUE(eventually([&] { return control_.threads_running() == 0; }));
}

TEST_F(PrivacyWatch, NoBackendHereMeansNoReports) {
  auto detail = quillory_testing::capture_logs(kTarget, spdlog::level::debug);
  const auto logger = quillory_base::log::get(kTarget);
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  detail->take();
  fake_.available = false;
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(8);
  control_.spawn_state_watch(1, std::move(tx));
  EXPECT_TRUE(eventually([&] { return control_.threads_running() == 0; }));
  EXPECT_EQ(drain(rx), std::vector<bool>{});
  EXPECT_EQ(clock_.pending_timers(), 0u);
  EXPECT_EQ(detail->take(), std::vector<std::string>{"privacy mode is not available on this host (sid: 1)"});
  logger->set_level(level);
}

// The *_later forms: off the runtime's workers, one after the other in the
// order posted.
TEST_F(PrivacyControl, LaterRequestsRunInOrderOffTheWorkers) {
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 4, .name = "privacy"});
  const auto ex = runtime.executor();
  for (int round = 0; round < 20; ++round) {
    control_.set_later(ex, 1, true);
    control_.set_later(ex, 1, false);
  }
  control_.set_later(ex, 2, true);
  control_.let_go_later(ex, 2);
  control_.set_later(ex, 3, true);
  control_.release_later(ex, 3);
  ASSERT_TRUE(eventually([&] { return fake_.starts() == 22u && fake_.stops() == 22u; }));
  EXPECT_TRUE(wanting().empty());
  std::lock_guard lock(fake_.mu);
  EXPECT_EQ(fake_.on_worker, std::vector<bool>(22, false));
}

// The end of an owned Control: the requests posted before shut_down() (from
// a task, as a session posts them, and from another thread) run before it
// stops the run, and those posted after it are dropped, so none runs on a
// Control that is gone.
TEST_F(PrivacyControl, ShutDownRunsTheRequestsPostedBeforeAndDropsLaterOnes) {
  {
    rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 4, .name = "privacy"});
    const auto ex = runtime.executor();
    runtime.block_on([](privacy::Control& control, boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      control.set_later(ex, 1, true);
      co_return;
    }(control_, ex));
    for (std::uint64_t sid = 2; sid <= 3; ++sid) control_.set_later(ex, sid, true);
    control_.release_later(ex, 1);
    control_.shut_down();
    EXPECT_EQ(fake_.starts(), 1u);
    EXPECT_EQ(fake_.stops(), 1u);
    EXPECT_EQ(control_.threads_running(), 0u);
    control_.set_later(ex, 4, true);
  }  // the runtime has run everything it was given
  EXPECT_EQ(fake_.starts(), 1u);
  EXPECT_TRUE(wanting().empty());
}

}  // namespace
