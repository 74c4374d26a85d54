#include "app/viewer/native_view/render_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/shared/util/logged_lines_test_support.h"
#include "base/short_names.h"
#include "testing/eventually.h"

namespace quillory::native_view::render_stats {
namespace {

// What a reader did, one text per call: "<event> <payload>", "engage",
// "focus 1" / "focus 0".
struct Record {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu

  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
};

class FakeSink final : public StatusSink {
 public:
  explicit FakeSink(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void emit(std::string_view name, std::string payload) override { r_->add(std::string(name) + " " + payload); }
  void engage_render() override { r_->add("engage"); }
  void set_render_focused(bool focused) override { r_->add(focused ? "focus 1" : "focus 0"); }

 private:
  std::shared_ptr<Record> r_;
};

// A renderer's standard output as the test writes it, read by a reader
// started on the other end. The reader holds the only reference to the sink,
// so the sink is gone exactly when the reader thread has ended.
class Renderer {
 public:
  enum class Kind { Render, Vidsink };
  Renderer(std::uint64_t id, PlayIdCell cell = nullptr, Kind kind = Kind::Render) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_ = proc::Fd(fds[1]);
    auto sink = std::make_shared<FakeSink>(record_);
    sink_ = sink;
    if (kind == Kind::Render) {
      start_render_reader(readers_, std::move(sink), id, proc::Fd(fds[0]), std::move(cell));
    } else {
      start_vidsink_stats(readers_, std::move(sink), id, proc::Fd(fds[0]));
    }
  }
  void write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(write_.get(), bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  bool reader_ended() const { return sink_.expired(); }
  // Closes the output (the renderer exits) and waits for the reader to end.
  std::vector<std::string> finish() {
    write_.reset();
    EXPECT_TRUE(quillory_testing::eventually([&] { return reader_ended(); }));
    return record_->get();
  }
  Record& record() { return *record_; }

 private:
  quillory_base::rt::ThreadSet readers_;  // first: joined after the output below has closed
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::weak_ptr<FakeSink> sink_;
  proc::Fd write_;
};

using Calls = std::vector<std::string>;

TEST(RenderReader, EachLineKindGivesItsEvents) {
  struct Case {
    std::string lines;
    Calls want;
  };
  const std::vector<Case> cases = {
      {"vidsink-fps 59.9 1920x1080 12.4 3.1\n",
       {"play-dims [7,1920,1080]", R"(play-vstats {"id":7,"fps":59.9,"drops":0,"mbps":12.4,"decodeMs":3.1})",
        "play-ready 7"}},
      // Below 2 x 2 is no picture size, and nothing moves: not ready.
      {"vidsink-fps 0 1x1 0 0\n", {R"(play-vstats {"id":7,"fps":0.0,"drops":0,"mbps":0.0,"decodeMs":0.0})"}},
      {"vidsink-fps -5\n", {R"(play-vstats {"id":7,"fps":0.0,"drops":0,"mbps":0.0,"decodeMs":0.0})"}},
      // Unparsable numbers are 0; a bad size is none; tokens past the fourth are ignored.
      {"vidsink-fps 30 640x480x2 nan inf 99 x\n",
       {R"(play-vstats {"id":7,"fps":30.0,"drops":0,"mbps":0.0,"decodeMs":0.0})", "play-ready 7"}},
      // Bit rate alone makes a play ready; "ready" is sent once per play id.
      {"vidsink-fps 0 2x2 0.5 1\nvidsink-fps 30 2x2 1 1\n",
       {"play-dims [7,2,2]", R"(play-vstats {"id":7,"fps":0.0,"drops":0,"mbps":0.5,"decodeMs":1.0})", "play-ready 7",
        "play-dims [7,2,2]", R"(play-vstats {"id":7,"fps":30.0,"drops":0,"mbps":1.0,"decodeMs":1.0})"}},
      {"vidsink-dims 1x1\nvidsink-dims x5\nvidsink-dims 5x\nvidsink-dims \t640x480 \r\n",
       {"play-dims [7,1,1]", "play-dims [7,640,480]"}},
      {"vidsink-dec h264_vaapi hw tier2\nvidsink-dec libdav1d\nvidsink-dec \nvidsink-dec\n",
       {R"(play-decoder [7,"h264_vaapi","hw"])", R"(play-decoder [7,"libdav1d","na"])"}},
      {"vidsink-hold key 12\nvidsink-hold\n", {}},
      {"ov focus\nov focus 0\nov focus 1\nov   focus \t 1\nov focus 10\nov engage\nov focus 1 more\n",
       {"focus 0", "focus 0", "focus 1", "focus 1", "focus 0", "engage", "focus 1"}},
      // Prefixes are exact and case-sensitive.
      {"vidsink-fps\nVIDSINK-FPS 30 2x2 1 1\nvidsink-fps30\n OV engage\nOV engage\nov\nfocus 1\n", {}},
  };
  for (const auto& c : cases) {
    Renderer r(7);
    r.write(c.lines);
    EXPECT_EQ(r.finish(), c.want) << c.lines;
  }
}

TEST(RenderReader, FirstLineAndLossHoldsAreLogged) {
  quillory::util::test::LoggedLines log(16);
  Renderer r(7);
  r.write("vidsink-dims 2x2\nvidsink-hold key 12\nvidsink-hold timeout x 40\nvidsink-hold \nvidsink-hold\n");
  EXPECT_EQ(r.finish(), (Calls{"play-dims [7,2,2]"}));
  const std::vector<std::string> want = {
      "info quillory::play::render_stats: renderer first stdout line line=vidsink-dims 2x2",
      "info quillory::play::render_stats: renderer loss hold id=7 end=key frames=12 ms=0",
      "info quillory::play::render_stats: renderer loss hold id=7 end=timeout frames=0 ms=40",
      "info quillory::play::render_stats: renderer loss hold id=7 end=? frames=0 ms=0",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(RenderReader, ANewPlayIdInTheCellGetsItsOwnReady) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(5);
  Renderer r(99, cell);  // the cell wins over the id given at start
  r.write("vidsink-fps 30 2x2 1 1\n");
  ASSERT_TRUE(quillory_testing::eventually([&] { return r.record().has("play-ready 5"); }));
  cell->store(9);  // a parked renderer taken over by play 9
  r.write("vidsink-fps 30 2x2 1 1\nvidsink-dims 4x4\n");
  EXPECT_EQ(r.finish(),
            (Calls{"play-dims [5,2,2]", R"(play-vstats {"id":5,"fps":30.0,"drops":0,"mbps":1.0,"decodeMs":1.0})",
                   "play-ready 5", "play-dims [9,2,2]",
                   R"(play-vstats {"id":9,"fps":30.0,"drops":0,"mbps":1.0,"decodeMs":1.0})", "play-ready 9",
                   "play-dims [9,4,4]"}));
}

TEST(RenderReader, ALineThatIsNotUtf8EndsTheReader) {
  Renderer r(7);
  r.write("vidsink-dims 2x2\n\xff\xfe\nvidsink-dims 3x3\n");
  // The output is still open: only the bad line can have ended the reader.
  ASSERT_TRUE(quillory_testing::eventually([&] { return r.reader_ended(); }));
  EXPECT_EQ(r.record().get(), (Calls{"play-dims [7,2,2]"}));
}

TEST(RenderReader, ALineOver64KiBIsCutAndTheNextArrivesWhole) {
  Renderer r(7);
  r.write("vidsink-dec " + std::string(100 * 1024, 'n') + " hw\nvidsink-dims 4x4\n");
  const auto calls = r.finish();
  ASSERT_EQ(calls.size(), 2u);
  const std::string cut_name(proc::LineReader::kDefaultMaxLine - 12, 'n');
  EXPECT_EQ(calls[0], R"(play-decoder [7,")" + cut_name + R"(","na"])");
  EXPECT_EQ(calls[1], "play-dims [7,4,4]");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

TEST(RenderReader, RunsOnAThreadNamedForItsJob) {
  const auto named = [] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), "render-status");
  };
  const auto before = named();
  Renderer r(7);
  EXPECT_TRUE(quillory_testing::eventually([&] { return named() == before + 1; }));
  r.finish();
}

TEST(VidsinkStats, OnlyStatisticsLinesForTheFixedId) {
  Renderer r(3, nullptr, Renderer::Kind::Vidsink);
  r.write("vidsink-dims 2x2\nvidsink-dec h264 hw\nov engage\nov focus 1\nvidsink-hold key 1 2\n"
          "vidsink-fps 29.5 1280x720 4 8.5\n");
  EXPECT_EQ(r.finish(), (Calls{R"(play-vstats {"id":3,"fps":29.5,"drops":0,"mbps":4.0,"decodeMs":8.5})"}));
}

TEST(StatusProtocol, Dimensions) {
  using protocol::Size;
  const std::vector<std::pair<std::string, std::optional<Size>>> cases = {
      {"1920x1080", Size{1920, 1080}}, {" \t1x1\u3000", Size{1, 1}}, {"+1x+2", Size{1, 2}},
      {"4294967295x0", Size{4294967295u, 0}}, {"4294967296x1", std::nullopt}, {"1x-2", std::nullopt},
      {"-1x2", std::nullopt}, {"1 x2", std::nullopt}, {"1x2x3", std::nullopt}, {"x", std::nullopt},
      {"x2", std::nullopt}, {"2x", std::nullopt}, {"", std::nullopt}, {"2X2", std::nullopt}, {"0x10x", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(protocol::dimensions(in), want) << in;
}

TEST(StatusProtocol, Sample) {
  using protocol::Sample;
  using protocol::Size;
  const std::vector<std::pair<std::string, std::optional<Sample>>> cases = {
      {"vidsink-fps 59.9 1920x1080 12.4 3.1", Sample{59.9, Size{1920, 1080}, 12.4, 3.1}},
      {"vidsink-fps 1e1 2x2 +0.5 .25", Sample{10, Size{2, 2}, 0.5, 0.25}},
      {"vidsink-fps ", Sample{}},
      {"vidsink-fps -1 -2x2 -0.5 1e999", Sample{}},
      {"vidsink-fps NaN 2x2 infinity ++1", Sample{0, Size{2, 2}, 0, 0}},
      {"vidsink-fps  \t 7", Sample{7, std::nullopt, 0, 0}},
      {"vidsink-fps 0x10 2x2", Sample{0, Size{2, 2}, 0, 0}},
      {"vidsink-fps", std::nullopt},
      {" vidsink-fps 30", std::nullopt},
      {"vidsink-fpx 30", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(protocol::sample(in), want) << in;
}

}  // namespace
}  // namespace quillory::native_view::render_stats
