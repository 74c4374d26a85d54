#include "desktop_helper/unix/host/supervisor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/select.h"
#include "base/short_names.h"
#include "desktop_helper/unix/host/enrolled_machine_test_support.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory_desktop_helper::unix::host {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;

constexpr char kStart[] = "host: start (no app holds the machine identity)";
constexpr char kStop[] = "host: stop";

class TestBackend final : public Backend {
 public:
  std::string host_name() override { return "test"; }
  ScreenSize screen_size() override { return {}; }
  std::unique_ptr<Capturer> capturer() override { return nullptr; }
  std::unique_ptr<InputSink> input() override { return nullptr; }
  bool ready() override {
    ready_asked++;
    return is_ready.load();
  }
  std::chrono::milliseconds lease_grace() override {
    grace_asked++;
    return grace;
  }

  std::atomic<bool> is_ready{true};
  std::chrono::milliseconds grace{0};
  std::atomic<int> ready_asked{0}, grace_asked{0};
};

// What the fake lives of the host saw.
struct Lives {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};  // ended on a stop request
  std::atomic<int> ended{0};      // ended in any way, cancelled ones included
  std::atomic<bool> deaf{false};  // the next lives ignore stop requests
  rt::Notify end;                 // ends the running life by itself
};

// A life that sets the flag like the online loop and ends on a stop request
// (or, when deaf, only on `end`).
boost::asio::awaitable<void> fake_life(std::shared_ptr<Lives> lives, rt::WatchReceiver<bool> stop,
                                       std::shared_ptr<std::atomic<bool>> hosting) {
  lives->started++;
  struct OnEnd {
    std::atomic<int>& ended;
    ~OnEnd() { ended++; }
  } on_end{lives->ended};
  hosting->store(true);
  const bool deaf = lives->deaf.load();
  std::array<rt::Ready, 2> sources{deaf ? rt::Ready() : rt::Ready(stop), rt::Ready(lives->end)};
  const std::size_t which = co_await rt::first_ready(sources);
  if (which == 0) lives->stopped++;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(quillory_desktop_helper::testing::open_enrolled(dir_.path(), machine));
    logs->take();
  }

  Supervisor make() {
    auto lives_ref = lives;
    Supervisor::Start start = [lives_ref](std::shared_ptr<Machine>, rt::WatchReceiver<bool> stop,
                                          std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Backend>) {
      return fake_life(lives_ref, std::move(stop), std::move(flag));
    };
    return Supervisor(runtime, machine, hosting, backend, std::move(start), clock);
  }

  // Starts a life on `sup` that does not hear a stop request, then takes the
  // lease: the next pass stops the host and waits for that life.
  void start_deaf_life_then_lease(Supervisor& sup) {
    lives->deaf = true;
    clock.advance(20s);
    sup.pass();
    ASSERT_TRUE(eventually([&] { return lives->started == 1; }));
    ASSERT_TRUE(machine->lease(std::nullopt));
  }

  // The messages of the supervisor since the last call.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (auto& line : logs->take())
      if (line == kStart || line == kStop) out.push_back(line);
    return out;
  }

  quillory_testing::TempDir dir_;
  rt::ManualClock clock;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Machine> machine;
  std::shared_ptr<std::atomic<bool>> hosting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<Lives> lives = std::make_shared<Lives>();
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_desktop_helper::unix::host");
};

TEST_F(SupervisorTest, StartsAtTheFirstPassOnceTwentySecondsHavePassed) {
  Supervisor sup = make();
  // Passes every 2 s at most, as the thread makes them: the one at 20 s starts.
  for (int second = 0; second < 20; second += 2) {
    sup.pass();
    EXPECT_FALSE(sup.running()) << "at " << second << " s";
    clock.advance(1999ms);
    sup.pass();
    EXPECT_FALSE(sup.running()) << "at " << second << ".999 s";
    clock.advance(1ms);
  }
  sup.pass();
  EXPECT_TRUE(sup.running());
  EXPECT_EQ(said(), std::vector<std::string>{kStart});
  EXPECT_TRUE(eventually([&] { return lives->started == 1 && hosting->load(); }));
  sup.pass();
  EXPECT_EQ(lives->started, 1);
  EXPECT_TRUE(said().empty());
}

TEST_F(SupervisorTest, ALeaseStopsTheHostAndItsEndRestartsItAtOnce) {
  Supervisor sup = make();
  clock.advance(20s);
  sup.pass();
  ASSERT_TRUE(eventually([&] { return hosting->load(); }));
  ASSERT_TRUE(machine->lease(std::nullopt));
  sup.pass();
  EXPECT_FALSE(sup.running());
  EXPECT_EQ(lives->stopped, 1);
  EXPECT_FALSE(hosting->load());
  sup.pass();
  EXPECT_EQ(lives->started, 1);

  machine->end_lease();
  sup.pass();  // no clock movement: no restart delay after a stop
  EXPECT_TRUE(sup.running());
  EXPECT_TRUE(eventually([&] { return lives->started == 2; }));
  EXPECT_EQ(said(), (std::vector<std::string>{kStart, kStop, kStart}));
}

TEST_F(SupervisorTest, GraceCountsFromTheLastPassThatSawALeaseEvenDuringWarmUp) {
  backend->grace = 30s;
  Supervisor sup = make();
  ASSERT_TRUE(machine->lease(std::nullopt));
  clock.advance(10s);
  sup.pass();  // last sighting at 10 s
  machine->end_lease();
  clock.advance(2s);
  sup.pass();
  // 20 s after start: warm-up over, grace not.
  clock.advance(8s);
  sup.pass();
  EXPECT_FALSE(sup.running());
  clock.advance(19999ms);  // 39.999 s
  sup.pass();
  EXPECT_FALSE(sup.running());
  clock.advance(1ms);  // 40 s: 30 s after the last sighting
  sup.pass();
  EXPECT_TRUE(sup.running());
}

TEST_F(SupervisorTest, HostingOffOrUnenrolmentStopsAtOnceAndNothingStartsMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> turn_off;
  };
  const Case cases[] = {
      {"hosting off", [](Machine& m) { ASSERT_TRUE(m.set_host(false)); }},
      {"unenrolled", [](Machine& m) { ASSERT_TRUE(m.unenroll()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine->enroll("http://127.0.0.1:9", "token", "user", true));
    lives->started = 0;
    Supervisor sup = make();
    clock.advance(20s);
    sup.pass();
    ASSERT_TRUE(sup.running());
    c.turn_off(*machine);
    sup.pass();
    EXPECT_FALSE(sup.running());
    EXPECT_FALSE(hosting->load());
    for (int i = 0; i < 40; ++i) {
      clock.advance(2s);
      sup.pass();
    }
    EXPECT_FALSE(sup.running());
    EXPECT_EQ(lives->started, 1);
    EXPECT_EQ(said(), (std::vector<std::string>{kStart, kStop}));
  }
}

TEST_F(SupervisorTest, AnEndByItselfClearsTheFlagAndRestartsNoEarlierThanFifteenSeconds) {
  Supervisor sup = make();
  clock.advance(20s);
  sup.pass();
  ASSERT_TRUE(eventually([&] { return hosting->load(); }));
  lives->end.notify_one();
  ASSERT_TRUE(eventually([&] {
    sup.pass();
    return !sup.running();
  }));
  EXPECT_FALSE(hosting->load());
  clock.advance(14999ms);
  sup.pass();
  EXPECT_FALSE(sup.running());
  clock.advance(1ms);
  sup.pass();
  EXPECT_TRUE(sup.running());
  EXPECT_EQ(said(), (std::vector<std::string>{kStart, kStart}));  // an end by itself is not a stop
}

TEST_F(SupervisorTest, ABackEndNotReadyKeepsTheHostOffAndStopsARunningOne) {
  backend->is_ready = false;
  Supervisor sup = make();
  clock.advance(20s);
  sup.pass();
  EXPECT_FALSE(sup.running());
  backend->is_ready = true;
  sup.pass();
  EXPECT_TRUE(sup.running());
  backend->is_ready = false;
  sup.pass();
  EXPECT_FALSE(sup.running());
  EXPECT_EQ(lives->stopped, 1);
  // Asked at every pass, whatever else the pass found.
  EXPECT_EQ(backend->ready_asked, 3);
  EXPECT_EQ(backend->grace_asked, 3);
}

TEST_F(SupervisorTest, AStopWaitsAtMostFiveSecondsThenLetsTheOldLifeFinishAlone) {
  Supervisor sup = make();
  ASSERT_NO_FATAL_FAILURE(start_deaf_life_then_lease(sup));
  std::atomic<bool> passed{false};
  std::thread stopper([&] {
    sup.pass();
    passed = true;
  });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(4999ms);
  EXPECT_FALSE(passed.load());
  clock.advance(1ms);
  stopper.join();
  EXPECT_FALSE(sup.running());
  EXPECT_FALSE(hosting->load());

  // The old life is still there; a new one may start beside it at once.
  lives->deaf = false;
  machine->end_lease();
  sup.pass();
  EXPECT_TRUE(sup.running());
  EXPECT_TRUE(eventually([&] { return lives->started == 2; }));
  lives->end.notify_one();  // ends one of the two; the supervisor's own is cancelled with it
}

TEST_F(SupervisorTest, AnOldLifeThatOutlastsItsStopEndsWithTheSupervisor) {
  {
    Supervisor sup = make();
    ASSERT_NO_FATAL_FAILURE(start_deaf_life_then_lease(sup));
    std::thread stopper([&] { sup.pass(); });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(5s);
    stopper.join();
    EXPECT_FALSE(sup.running());
    EXPECT_EQ(lives->ended, 0);  // still finishing its teardown
  }
  // The runtime runs on; the supervisor took the old life with it.
  EXPECT_TRUE(eventually([&] { return lives->ended == 1; }));
}

}  // namespace
}  // namespace quillory_desktop_helper::unix::host
