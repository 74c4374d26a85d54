// The resident renderer pool with stand-in renderers (shell children that
// log their control lines): parking, trimming to the pane count, taking and
// returning, and the polite stop of a renderer process.
#include "app/viewer/play/resident.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

namespace quillory::play {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::OnTerm;
using quillory_testing::RecordingUi;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct World {
  quillory_testing::TempDir dir;
  rt::Runtime runtime{{.worker_threads = 1, .name = "pool"}};
  state::AppState state;
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  PlayContext ctx{&state, runtime.executor(), ui};
  std::vector<pid_t> pids;

  std::string log_of(int n) const { return (dir.path() / ("r" + std::to_string(n) + ".log")).string(); }
  // Parks stand-in renderer `n` under container id n.
  bool park(int n, bool game = false) {
    auto child = quillory_testing::spawn_fake_renderer(log_of(n));
    pids.push_back(child.pid());
    // It has set up its SIGTERM handling once it copies input.
    if (::write(child.stdin_pipe().get(), "x\n", 2) != 2) return false;
    if (!eventually([&] { return read_file(log_of(n)) == "x\n"; })) return false;
    auto holder = state::make_locked<std::optional<proc::Fd>>(std::move(child.stdin_pipe()));
    return park_resident_renderer(ctx, static_cast<std::uint64_t>(n), std::move(child), holder, nullptr, game);
  }
  std::vector<std::uint64_t> parked() {
    std::lock_guard lock(state.resident_mu);
    std::vector<std::uint64_t> out;
    for (auto& e : state.resident) out.push_back(e.container_id);
    return out;
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }
};
struct Pool : ::testing::Test, World {};

TEST_F(Pool, ParkingHidesTheRendererAndKeepsItsCellAndMode) {
  ASSERT_TRUE(park(4, true));
  EXPECT_TRUE(eventually([&] { return read_file(log_of(4)) == "x\nhide\n"; })) << read_file(log_of(4));
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 4"}));  // its container leaves the screen with it
  auto entry = take_resident(state);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->container_id, 4u);
  ASSERT_TRUE(entry->reader_id);
  EXPECT_EQ(entry->reader_id->load(), 4u);
  EXPECT_TRUE(entry->game);
  EXPECT_FALSE(take_resident(state));
  stop_render_child(entry->child);
}

TEST_F(Pool, TrimsToThePaneCountOldestFirstAndDestroysTheirContainers) {
  struct Case {
    std::size_t panes;
    int parks;
    std::vector<std::uint64_t> kept;
    std::vector<std::string> destroyed;
  };
  const std::vector<Case> cases{
      {1, 2, {1}, {"destroy 0"}},
      {0, 2, {1}, {"destroy 0"}},  // 0 panes count as one
      {3, 5, {2, 3, 4}, {"destroy 0", "destroy 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panes);
    World fresh;  // a state, a recorder and stand-ins of this case alone
    fresh.state.pane_count = c.panes;
    for (int i = 0; i < c.parks; ++i) ASSERT_TRUE(fresh.park(i));
    EXPECT_EQ(fresh.parked(), c.kept);
    std::vector<std::string> destroyed;
    for (const auto& call : fresh.ui->calls())
      if (call.starts_with("destroy ")) destroyed.push_back(call);
    EXPECT_EQ(destroyed, c.destroyed);
    const std::size_t reaped = c.destroyed.size();
    // The stops are the state's play tasks: once they have stopped, each
    // renderer reaped has been collected.
    rt::spawn(fresh.runtime, fresh.state.play_tasks.stop()).block();
    for (std::size_t i = 0; i < reaped; ++i) {
      EXPECT_TRUE(gone(fresh.pids[i])) << i;
      EXPECT_NE(read_file(fresh.log_of(static_cast<int>(i))).find("term"), std::string::npos);  // SIGTERM came
    }
    for (std::size_t i = reaped; i < fresh.pids.size(); ++i) EXPECT_FALSE(gone(fresh.pids[i]));
    while (auto e = take_resident(fresh.state)) stop_render_child(e->child);
  }
}

TEST_F(Pool, ADeadRendererIsNotParkedAndGetsNoLine) {
  proc::Command cmd("true");
  cmd.stdin_from(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child);
  auto holder = state::make_locked<std::optional<proc::Fd>>(std::move(child->stdin_pipe()));
  ASSERT_TRUE(child->wait());  // it has exited; the status stays with the handle
  EXPECT_FALSE(park_resident_renderer(ctx, 9, std::move(*child), holder, nullptr, false));
  EXPECT_TRUE(parked().empty());
  EXPECT_TRUE(ui->calls().empty());
}

// A renderer killed and reaped behind the pool's back: its liveness cannot
// be asked any more, so it is kept, and the "hide" written into its input,
// which nobody reads now, must not end the app, even where SIGPIPE is not
// ignored.
TEST_F(Pool, HidingAKilledRendererEndsNothingWhereSigpipeIsNotIgnored) {
  struct DefaultSigpipe {
    void (*saved)(int) = ::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { ::signal(SIGPIPE, saved); }
  } default_sigpipe;
  proc::Command cmd("sleep");
  cmd.arg("60");
  cmd.stdin_from(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto holder = state::make_locked<std::optional<proc::Fd>>(std::move(child->stdin_pipe()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(park_resident_renderer(ctx, 5, std::move(*child), holder, nullptr, false));
  EXPECT_EQ(parked(), std::vector<std::uint64_t>{5});
  auto entry = take_resident(state);  // dropped without a signal: its pid may be another's by now
  ASSERT_TRUE(entry);
}

TEST_F(Pool, AReturnedRendererIsTheNewestAgain) {
  state.pane_count = 3;
  ASSERT_TRUE(park(0));
  ASSERT_TRUE(park(1));
  auto taken = take_resident(state);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->container_id, 1u);
  ASSERT_TRUE(park(2));
  return_resident(ctx, std::move(*taken));
  EXPECT_EQ(parked(), (std::vector<std::uint64_t>{0, 2, 1}));
  while (auto e = take_resident(state)) stop_render_child(e->child);
}

TEST(StopRenderChild, SigtermFirstAndSigkillOnlyForOneThatIgnoresIt) {
  quillory_testing::TempDir dir;
  const auto log = (dir.path() / "r.log").string();
  auto polite = quillory_testing::spawn_fake_renderer(log, OnTerm::Exit);
  auto stubborn = quillory_testing::spawn_fake_renderer(log + "2", OnTerm::Ignore);
  // Each has set up its signal handling once it copies input.
  for (auto* c : {&polite, &stubborn}) ASSERT_EQ(::write(c->stdin_pipe().get(), "x\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return read_file(log) == "x\n" && read_file(log + "2") == "x\n"; }));
  stop_render_child(polite);
  auto a = polite.try_wait();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->code(), 0) << (*a)->to_string();  // ended by its own exit, never SIGKILL
  const auto before = std::chrono::steady_clock::now();
  stop_render_child(stubborn);
  const auto took = std::chrono::steady_clock::now() - before;
  auto b = stubborn.try_wait();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->signal(), SIGKILL) << (*b)->to_string();
  // The grace was spent (60 polls of 10 ms) before SIGKILL.
  EXPECT_GE(took, kStopPolls * kStopPollInterval);
}

TEST(TakeSdpFiles, EmptiesTheList) {
  auto list = state::make_locked<std::vector<std::filesystem::path>>({"/a.sdp", "/b.sdp"});
  EXPECT_EQ(take_sdp_files(*list), (std::vector<std::filesystem::path>{"/a.sdp", "/b.sdp"}));
  EXPECT_TRUE(take_sdp_files(*list).empty());
}

}  // namespace
}  // namespace quillory::play
