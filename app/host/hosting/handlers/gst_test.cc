#include "app/host/hosting/handlers/gst.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/util/logged_lines_test_support.h"
#include "base/rt/channel.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"

namespace quillory::host::handlers::gst {
namespace {

using namespace std::chrono_literals;
namespace wire = quillory_core::service::wire;
using quillory_base::proc::Fd;
using quillory_testing::eventually;

// A clock that moves `step` forward at every reading, so the meter sees its
// marks `step` apart.
class SteppingClock final : public rt::Clock {
 public:
  explicit SteppingClock(duration step) : step_(step) {}
  time_point now() const override { return time_point(step_ * (reads_++)); }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }

 private:
  duration step_;
  mutable std::int64_t reads_ = 0;
};

// What the process logs, as "level|logger|message".
struct Warnings : util::test::LoggedLines {
  Warnings() : LoggedLines(64, "%l|%n|%v") {}
};

// A stream of one host session, and a stand-in launcher that logs each run's
// arguments to <dir>/calls ('|' between them) and then runs `body`.
struct Stream {
  explicit Stream(const std::string& body) {
    program = tools.script("launcher", "printf '%s|' \"$@\" >> '" + calls_path() + "'\necho >> '" + calls_path() +
                                           "'\n" + body).string();
  }
  std::string calls_path() const { return (tools.dir() / "calls").string(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(calls_path());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  Launch launch(rt::Clock& clock) {
    return Launch{process::Generation(children), &clock, program, &threads, &private_tmp};
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(children->mu);
    std::vector<pid_t> out;
    for (auto& c : children->children) out.push_back(c.pid());
    return out;
  }

  quillory_testing::FakeTools tools;
  std::string program;
  private_tmp::PrivateTmp private_tmp{rt::system_clock()};  // the meters' standard error file
  std::shared_ptr<process::StreamChildren> children = std::make_shared<process::StreamChildren>();
  std::pair<rt::Sender<wire::DataMsg>, rt::Receiver<wire::DataMsg>> channel = rt::Channel<wire::DataMsg>::bounded(8);
  stats::EncodeStats stats{"H.264 \u00b7 x264", channel.first};
  // Last: the meters end with the children, drained first.
  rt::ThreadSet threads;
  ~Stream() { process::drain_procs(*children); }
};

TEST(GstLaunch, DescriptionSplitsAtWhiteSpaceWithQuotesKept) {
  Stream s("exit 0");
  rt::ManualClock clock;
  auto attempt = s.launch(clock).start("videotestsrc  !\tx264enc name=\"a b\"", false, s.stats);
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(eventually([&] { return !s.calls().empty(); }));
  EXPECT_EQ(s.calls().front(), "-q|videotestsrc|!|x264enc|name=\"a|b\"|");
  EXPECT_FALSE(attempt->frames_seen->load());
  process::drain_procs(*s.children);
}

TEST(GstLaunch, SupersededOrMissingLauncherGivesItsErrorAndNoChild) {
  Stream s("exec sleep 30");
  rt::ManualClock clock;
  const Launch launch = s.launch(clock);
  process::drain_procs(*s.children);
  auto late = launch.start("x", true, s.stats);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "gst-launch-1.0 failed to start: stream superseded");
  EXPECT_TRUE(s.calls().empty());

  Launch missing = s.launch(clock);
  missing.program = (s.tools.dir() / "no-such-launcher").string();
  auto r = missing.start("x", true, s.stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gst-launch-1.0 failed to start: No such file or directory");
  EXPECT_TRUE(s.pids().empty());
}

TEST(GstLaunch, RealLauncherMetersFramesAndReportsOnlyAfterThePeriod) {
  Stream s("");
  rt::ManualClock clock;
  Launch launch = s.launch(clock);
  launch.program = "gst-launch-1.0";
  auto attempt = launch.start("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! identity name=encpace "
                              "silent=false ! fakesink", true, s.stats);
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(eventually([&] { return attempt->frames_seen->load(); }, 10s));
  EXPECT_FALSE(s.channel.second.try_recv());  // no time has passed on the meter's clock
  clock.advance(1000ms);
  std::optional<wire::DataMsg> line;
  ASSERT_TRUE(eventually([&] {
    auto m = s.channel.second.try_recv();
    if (m) line = std::move(*m);
    return line.has_value();
  }, 10s));
  const auto& text = std::get<wire::data::Stats>(*line).text;
  EXPECT_TRUE(text.starts_with("H.264 \u00b7 x264 \u00b7 ")) << text;
  EXPECT_TRUE(text.ends_with(" ms encode")) << text;
  const auto dir = s.private_tmp.dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / kStderrLog));
  const pid_t pid = attempt->pid;
  process::drain_procs(*s.children);
  EXPECT_TRUE(quillory_testing::gone_within(pid, 5000ms));
}

TEST(GstLaunch, SilentChildIsReplacedOnceAfterTheLimit) {
  Stream s("exec sleep 30");
  rt::ManualClock clock;
  Warnings log;
  auto attempt = s.launch(clock).start("first ! sink", true, s.stats);
  ASSERT_TRUE(attempt) << attempt.error();
  const pid_t first = attempt->pid;
  ASSERT_TRUE(eventually([&] { return s.calls().size() == 1; }));  // it ran before it is replaced
  std::thread replacer([&] { attempt->replace_if_silent("second ! sink", s.stats); });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kSilentLimit - 1ms);
  EXPECT_EQ(clock.pending_timers(), 1u);  // still waiting
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return s.pids().size() == 1 && s.pids().front() != first; }));
  EXPECT_TRUE(quillory_testing::gone_within(first, 5000ms));
  ASSERT_TRUE(eventually([&] { return s.calls().size() == 2; }));
  EXPECT_EQ(s.calls().back(), "-v|second|!|sink|");
  const pid_t second = s.pids().front();
  process::drain_procs(*s.children);  // ends the replacer's wait
  replacer.join();
  EXPECT_TRUE(quillory_testing::gone_within(second, 5000ms));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning|quillory_app::host::handlers::gst|gst BGRx-direct produced no frames in 2.6 s (RGA >4G "
                      "map failure) \u2014 respawning with CPU convert");
}

TEST(GstLaunch, ChildWithAFrameMarkIsKept) {
  Stream s("echo '/GstPipeline:pipeline0/GstIdentity:encpace: last-message = chain'; exec sleep 30");
  rt::ManualClock clock;
  auto attempt = s.launch(clock).start("first", true, s.stats);
  ASSERT_TRUE(attempt) << attempt.error();
  ASSERT_TRUE(eventually([&] { return attempt->frames_seen->load(); }));
  std::thread replacer([&] { attempt->replace_if_silent("second", s.stats); });
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kSilentLimit);
  replacer.join();
  EXPECT_EQ(s.pids(), std::vector<pid_t>{attempt->pid});
  EXPECT_EQ(s.calls().size(), 1u);
  process::drain_procs(*s.children);
}

// Runs the meter over `text` on a clock that moves `step` per reading.
struct Metered {
  bool seen;
  std::vector<float> reports;
};
Metered meter(const std::string& text, std::chrono::milliseconds step) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  std::thread writer([&, w = std::move(write_end)] {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(w.get(), text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  });
  auto seen = std::make_shared<std::atomic<bool>>(false);
  Metered out{};
  SteppingClock clock(step);
  read_meter(std::move(read_end), seen, [&](float ms) { out.reports.push_back(ms); }, clock);
  writer.join();
  out.seen = seen->load();
  return out;
}

TEST(GstMeter, FrameMarksAndReportTable) {
  const std::string mark = "/GstPipeline:pipeline0/GstIdentity:encpace: last-message = chain\n";
  const std::string late_word = "encpace" + std::string(4100, 'x') + "last-message\n";  // beyond byte 4096
  const std::string long_ok = "encpace last-message" + std::string(4900, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::chrono::milliseconds step;
    bool seen;
    std::vector<float> reports;
  } cases[] = {
      {"marker beyond the kept bytes", late_word, 1000ms, false, {}},
      {"long line with both words early", long_ok, 500ms, true, {}},
      {"one word only", "encpace chain\nlast-message\n", 1000ms, false, {}},
      {"first mark gives no line before the period", mark + mark, 999ms, true, {999.0f}},
      {"lines at most once per period", mark + mark + mark + mark, 500ms, true, {500.0f, 500.0f}},
      {"a first mark after the period sends the empty average", mark + mark, 1000ms, true, {0.0f, 1000.0f}},
      {"a line without its newline is not examined", "encpace last-message", 1000ms, false, {}},
  };
  for (const auto& c : cases) {
    const auto m = meter(c.text, c.step);
    EXPECT_EQ(m.seen, c.seen) << c.name;
    EXPECT_EQ(m.reports, c.reports) << c.name;
  }
}

}  // namespace
}  // namespace quillory::host::handlers::gst
