#include "app/shared/process/candidates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>

#include "app/shared/util/logged_lines_test_support.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/procfs.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
namespace wire = quillory_core::service::wire;
using pipeline::CaptureMethod;
using pipeline::HwEncoder;
using quillory_testing::eventually;

// A stand-in ffmpeg whose behaviour follows the encoder it is asked for:
// NVENC prints an error and exits at once, VA-API runs without a frame,
// QuickSync and libx264 report a frame and keep running, anything else exits.
// Each run appends "<pid> <arguments>" to <dir>/calls. Whatever it does, it
// has done it once it has exited or runs `sleep`: a frame is followed by
// more progress lines than the pipe holds, so by the time the writing ends
// the runner's reader has read past the frame.
constexpr const char* kFfmpegBody = R"(echo "$$ $*" >> "$CALLS"
case "$*" in
  *h264_nvenc*) echo "Cannot load libcuda.so.1" >&2; echo "frame=0" >&2; exit 1 ;;
  *h264_vaapi*) echo "frame=0" >&2; exec sleep 30 ;;
  *h264_qsv*|*libx264*) echo "frame=1" >&2; yes progress=continue | head -n 20000 >&2; exec sleep 30 ;;
  *) echo "Unknown encoder" >&2; exit 1 ;;
esac)";

struct Call {
  pid_t pid;
  std::string args;
};

class Runner : public ::testing::Test {
 protected:
  Runner() : calls_env_("CALLS", (tools_.dir() / "calls").string()) { tools_.script("ffmpeg", kFfmpegBody); }

  // Starts the runner over `candidates` with `chosen` as the headline's encoder.
  void start(Candidates candidates, HwEncoder chosen) {
    pipeline::StreamPlan plan;
    plan.input = ":99";
    plan.url = "rtp://127.0.0.1:9?pkt_size=1200";
    plan.width = 640;
    plan.height = 480;
    plan.fps = 30;
    plan.bitrate_kbps = 2000;
    plan.encoder = candidates.front().first;
    FallbackRun run{.plan = plan,
                    .ffmpeg = (tools_.dir() / "ffmpeg").string(),
                    .candidates = std::move(candidates),
                    .generation = Generation(children_),
                    .live = stats::LiveStats(channel_.first, "headline"),
                    .summary = stats::StreamSummary::make("H.264", {{480, 480}}, 30, 30, 2000),
                    .chosen = chosen,
                    .viewer = channel_.first,
                    .report = [this](const std::string& t) { reports_.push_back(t); },
                    .clock = &clock_,
                    .on_accept = [this](Candidate, std::size_t n) { accepted_ = n; },
                    .on_end = [this](RunnerEnd e) {
                      end_value_ = e;
                      ended_ = true;
                    }};
    spawn_encode_with_fallback(runners_, std::move(run));
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(tools_.dir() / "calls");
    for (std::string l; std::getline(in, l);) {
      const auto space = l.find(' ');
      out.push_back({static_cast<pid_t>(std::stol(l.substr(0, space))), l.substr(space + 1)});
    }
    return out;
  }
  // Advances the clock a watch interval at a time, each time the runner
  // sleeps and the stand-in it watches has done what it does, until `done`
  // holds; the time advanced, or nothing. `done` must become true before the
  // runner sleeps again (a log line, the end). However slowly the stand-ins
  // run, the runner's clock only moves once nothing but time is left to wait for.
  template <class Pred>
  std::optional<std::chrono::milliseconds> pump(Pred done, int max_ticks = 200) {
    std::chrono::milliseconds moved{0};
    for (int i = 0; i < max_ticks; ++i) {
      // Each step waits on a stand-in child started by a shell: a loaded machine may take seconds.
      const bool moved_on = eventually(
          [&] { return done() || (clock_.pending_timers() > 0 && watched_settled()); }, std::chrono::seconds(20));
      if (!moved_on) return std::nullopt;
      if (done()) return moved;
      clock_.advance(kWatchInterval);
      moved += kWatchInterval;
    }
    return std::nullopt;
  }
  std::optional<RunnerEnd> wait_end() {
    if (!pump([&] { return ended_.load(); })) return std::nullopt;
    return end_value_.load();
  }
  // A test that failed half-way must not leave its runner using the fixture.
  ~Runner() override {
    drain_procs(*children_);
    (void)wait_end();
  }
  std::vector<std::string> stats_lines() {
    std::vector<std::string> out;
    while (auto m = channel_.second.try_recv()) out.push_back(std::get<wire::data::Stats>(*m).text);
    return out;
  }
  std::vector<pid_t> listed() {
    std::lock_guard lock(children_->mu);
    std::vector<pid_t> out;
    for (auto& c : children_->children) out.push_back(c.pid());
    return out;
  }
  // Whether each stand-in the runner watches has exited or runs `sleep`.
  bool watched_settled() {
    for (pid_t pid : listed()) {
      if (!quillory_testing::process_alive(pid)) continue;
      if (quillory_testing::slurp(std::filesystem::path("/proc") / std::to_string(pid) / "comm") != "sleep\n")
        return false;
    }
    return true;
  }

  quillory_testing::FakeTools tools_;
  quillory_testing::ScopedEnv calls_env_;
  rt::ManualClock clock_;
  std::shared_ptr<StreamChildren> children_ = std::make_shared<StreamChildren>();
  std::pair<rt::Sender<wire::DataMsg>, rt::Receiver<wire::DataMsg>> channel_ = rt::Channel<wire::DataMsg>::bounded(8);
  std::atomic<std::size_t> accepted_{0};
  std::vector<std::string> reports_;  // written on the runner's thread before on_end
  std::atomic<bool> ended_{false};
  std::atomic<RunnerEnd> end_value_{RunnerEnd::Ended};
  util::test::LoggedLines log_{64, "%l|%v"};
  // Last: the runner is joined before what it uses goes.
  rt::ThreadSet runners_;
};

TEST_F(Runner, AWorkingFirstCandidateKeepsTheHeadlineAndLogsNothing) {
  start({{HwEncoder::Qsv, CaptureMethod::X11grab}, {HwEncoder::Software, CaptureMethod::X11grab}}, HwEncoder::Qsv);
  ASSERT_TRUE(pump([&] { return accepted_ == 1; }));
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_TRUE(calls()[0].args.starts_with("-nostdin -nostats -progress pipe:2 ")) << calls()[0].args;
  EXPECT_NE(calls()[0].args.find("h264_qsv"), std::string::npos);
  drain_procs(*children_);  // the stream stops: the accepted child's wait ends
  EXPECT_EQ(wait_end(), RunnerEnd::Ended);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(stats_lines().empty());
}

TEST_F(Runner, AnEncoderThatExitsIsReplacedAtTheNextLookAndTheSecondSettles) {
  start({{HwEncoder::Nvenc, CaptureMethod::X11grab}, {HwEncoder::Software, CaptureMethod::X11grab}}, HwEncoder::Nvenc);
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  const pid_t first = calls()[0].pid;
  ASSERT_TRUE(eventually([&] { return !quillory_testing::process_alive(first); }));
  // The runner looks again after one interval, unless its very first look
  // already saw the child gone and it went on.
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() > 0 || calls().size() == 2; }));
  if (calls().size() < 2) clock_.advance(kWatchInterval);
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
  EXPECT_NE(calls()[1].args.find("libx264"), std::string::npos);
  const auto warnings = log_.starting("warning|");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "warning|encode ffmpeg produced no frames \u2014 trying next candidate encoder=nvenc "
                         "capture=x11grab attempt=1 total=2 exited=true stderr=Cannot load libcuda.so.1");
  ASSERT_TRUE(pump([&] { return accepted_ == 2; }));
  EXPECT_EQ(log_.starting("info|"), std::vector<std::string>{"info|encode fallback settled on a working encoder "
                                                             "encoder=software capture=x11grab attempt=2"});
  EXPECT_EQ(stats_lines(), std::vector<std::string>{"H.264 \u00b7 Software (CPU) \u00b7 480p \u00b7 30fps \u00b7 2 Mbit target"});
  const auto listed_now = listed();
  ASSERT_EQ(listed_now.size(), 1u);
  drain_procs(*children_);
  EXPECT_EQ(wait_end(), RunnerEnd::Ended);
  EXPECT_TRUE(quillory_testing::gone_within(listed_now[0], 5000ms));
}

TEST_F(Runner, ACandidateWithoutAFrameIsKilledAtTheLimit) {
  start({{HwEncoder::Vaapi, CaptureMethod::X11grab}, {HwEncoder::Qsv, CaptureMethod::X11grab}}, HwEncoder::Vaapi);
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  const pid_t first = calls()[0].pid;
  const auto moved = pump([&] { return !log_.starting("warning|").empty(); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, kFirstFrameLimit);
  ASSERT_TRUE(pump([&] { return accepted_ == 2; }));
  EXPECT_TRUE(quillory_testing::gone_within(first, 5000ms));
  const auto warnings = log_.starting("warning|");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("encoder=vaapi capture=x11grab attempt=1 total=2 exited=false"), std::string::npos)
      << warnings[0];
  drain_procs(*children_);
  EXPECT_EQ(wait_end(), RunnerEnd::Ended);
}

TEST_F(Runner, AllFailingGivesOneErrorTheBangStatsAndTheSameReport) {
  start({{HwEncoder::Nvenc, CaptureMethod::X11grab}, {HwEncoder::Amf, CaptureMethod::X11grab}}, HwEncoder::Nvenc);
  EXPECT_EQ(wait_end(), RunnerEnd::AllFailed);
  const std::string text = "Video encoder failed to start \u2014 no encoder worked; tried (NVIDIA NVENC, AMD AMF)";
  EXPECT_EQ(stats_lines(), std::vector<std::string>{"!" + text});
  EXPECT_EQ(reports_, std::vector<std::string>{text});
  EXPECT_EQ(log_.starting("error|"),
            std::vector<std::string>{"error|all encode candidates failed \u2014 no video stream for this session"});
  EXPECT_EQ(log_.starting("warning|").size(), 2u);
  EXPECT_TRUE(listed().empty());
}

TEST_F(Runner, ARestartDuringTheWatchEndsTheRunnerSilently) {
  start({{HwEncoder::Vaapi, CaptureMethod::X11grab}, {HwEncoder::Qsv, CaptureMethod::X11grab}}, HwEncoder::Vaapi);
  ASSERT_TRUE(eventually([&] { return listed().size() == 1 && calls().size() == 1; }));
  const pid_t child = listed()[0];
  drain_procs(*children_);
  EXPECT_EQ(wait_end(), RunnerEnd::Superseded);
  EXPECT_TRUE(quillory_testing::gone_within(child, 5000ms));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(stats_lines().empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Runner, OnlyTheFirstTenCandidatesAreTried) {
  Candidates twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({i % 2 ? HwEncoder::Amf : HwEncoder::Vulkan, CaptureMethod::X11grab});
  start(twelve, HwEncoder::Amf);
  EXPECT_EQ(wait_end(), RunnerEnd::AllFailed);
  EXPECT_EQ(calls().size(), kMaxCandidates);
  const auto warnings = log_.starting("warning|");
  ASSERT_EQ(warnings.size(), kMaxCandidates);
  EXPECT_NE(warnings.back().find("attempt=10 total=10"), std::string::npos);
}

TEST(RunnerText, TriedListsTheLabelsOfEveryCandidate) {
  EXPECT_EQ(tried_text({{HwEncoder::Nvenc, CaptureMethod::X11grab}, {HwEncoder::Software, CaptureMethod::X11grab}}),
            "NVIDIA NVENC, Software (CPU)");
}

}  // namespace
}  // namespace quillory::process
