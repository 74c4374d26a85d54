#include "app/viewer/native_view/spawn.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/process/children.h"
#include "app/viewer/native_view/udp_sockets_test_support.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::native_view::spawn {
namespace {

using namespace std::chrono_literals;

using Args = std::vector<std::string>;

TEST(VideoSdp, CodecNamesAreExact) {
  const std::string h264 = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hevc", "a=rtpmap:96 H265/90000\r\n"}, {"h265", "a=rtpmap:96 H265/90000\r\n"},
      {"av1", "a=rtpmap:96 AV1/90000\r\n"},   {"HEVC", h264},
      {"H265", h264},                         {"vp9", h264},
      {"h264", h264},                         {"", h264},
      {"AV1", h264},
  };
  for (const auto& [codec, tail] : cases) {
    const std::string sdp = video_sdp(6000, codec);
    ASSERT_TRUE(sdp.ends_with("m=video 6000 RTP/AVP 96\r\n" + tail)) << codec << "\n" << sdp;
  }
}

TEST(VideoSdp, SevenCrLfLinesForAv1OnLoopback) {
  EXPECT_EQ(video_sdp(5004, "av1"),
            "v=0\r\n"
            "o=- 0 0 IN IP4 127.0.0.1\r\n"
            "s=Quillory\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\n"
            "m=video 5004 RTP/AVP 96\r\n"
            "a=rtpmap:96 AV1/90000\r\n");
}

// The renderer, its temporary files and its X server for this program.
class Renderers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new quillory_testing::TempDir();
    ::setenv("XDG_RUNTIME_DIR", tmp_->path().c_str(), 1);
    auto x = quillory_testing::Xvfb::start("320x240x24");
    if (!x) {
      std::fprintf(stderr, "no X server: %s\n", x.error().c_str());
      std::exit(1);
    }
    xvfb_ = new quillory_testing::Xvfb(std::move(*x));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // Drawing through llvmpipe leaves a leak report no suppression can name.
    ::setenv("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete tmp_;
  }
  static inline quillory_testing::TempDir* tmp_ = nullptr;
  static inline quillory_testing::Xvfb* xvfb_ = nullptr;
  // In the suite's XDG_RUNTIME_DIR.
  private_tmp::PrivateTmp private_dir_{quillory_base::rt::system_clock()};
};

TEST_F(Renderers, EachSdpFileIsNewPrivateAndNamedFromARandomNumber) {
  auto a = write_sdp(private_dir_, 5004, "h264");
  auto b = write_sdp(private_dir_, 5004, "h264");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b);
  const std::regex name("video-[0-9a-f]{16}\\.sdp");
  for (const fs::path& p : {*a, *b}) {
    EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    EXPECT_EQ(p.parent_path().parent_path(), tmp_->path());
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), video_sdp(5004, "h264"));
  }
}

TEST(RenderCommand, ArgumentsInOrder) {
  struct Case {
    std::optional<std::uint64_t> wid;
    bool game, pace;
    Args want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, {"/t/v.sdp", "--mode", "remote", "--pace", "off"}},
      {0x4a0000bULL, true, true, {"/t/v.sdp", "--wid", "0x4a0000b", "--mode", "game", "--pace", "on"}},
      {0, false, true, {"/t/v.sdp", "--wid", "0x0", "--mode", "remote", "--pace", "on"}},
      {0xffffffffffffffffULL, true, false,
       {"/t/v.sdp", "--wid", "0xffffffffffffffff", "--mode", "game", "--pace", "off"}},
  };
  for (const auto& c : cases) {
    const Command cmd = render_command("/opt/q/quillory-render", "/t/v.sdp", c.wid, c.game, c.pace);
    EXPECT_EQ(cmd.program(), "/opt/q/quillory-render");
    EXPECT_EQ(cmd.arguments(), c.want);
  }
}

TEST(VidsinkCommand, RotateOnlyOffMultiplesOf360AndStatsLast) {
  struct Case {
    std::optional<std::uint64_t> wid;
    std::uint32_t rotation;
    Args want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, {"/t/v.sdp", "--stats"}},
      {std::nullopt, 360, {"/t/v.sdp", "--stats"}},
      {std::nullopt, 720, {"/t/v.sdp", "--stats"}},
      {std::nullopt, 90, {"/t/v.sdp", "--rotate", "90", "--stats"}},
      {std::nullopt, 450, {"/t/v.sdp", "--rotate", "450", "--stats"}},
      {0x1c, 270, {"/t/v.sdp", "--wid", "0x1c", "--rotate", "270", "--stats"}},
      {0x1c, 0, {"/t/v.sdp", "--wid", "0x1c", "--stats"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vidsink_command("quillory-render", "/t/v.sdp", c.wid, c.rotation).arguments(), c.want) << c.rotation;
  }
}

bool can_bind_udp(std::uint16_t port) {
  proc::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(FreeUdpPort, AnEvenPortWhosePartnerIsFreeToo) {
  for (int i = 0; i < 50; ++i) {
    const auto port = free_udp_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(*port % 2, 0) << *port;
    EXPECT_GT(*port, 0);
    EXPECT_LE(*port, 65534);
    EXPECT_TRUE(can_bind_udp(*port)) << *port;
    EXPECT_TRUE(can_bind_udp(static_cast<std::uint16_t>(*port + 1))) << *port;
  }
}

// The formatted lines logged while it lives, without their time stamps.
class CapturedLog {
 public:
  explicit CapturedLog(std::size_t capacity = 16)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::debug; });
    quillory_base::log::set_sinks({sink_});
  }
  ~CapturedLog() {
    quillory_base::log::set_sinks({});
    quillory_base::log::set_level_rule([](std::string_view) { return spdlog::level::info; });
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto line : sink_->last_formatted()) {
      line = line.substr(line.find(' ') + 1);
      if (line.ends_with('\n')) line.pop_back();
      out.push_back(line);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(PipeStderrToTracing, LinesGoToTheLogAtDebugLevelWithoutTheirLineEnds) {
  CapturedLog log;
  proc::Command cmd("/bin/sh");
  cmd.args({"-c", R"(printf 'quillory-render: decoder h264\r\n\nbraces {} {:x} stay\nlast' >&2)"});
  cmd.stderr_to(proc::Stdio::Pipe);
  cmd.stdout_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  quillory_base::rt::ThreadSet readers;  // joins the copier once the pipe has ended
  pipe_stderr_to_tracing(*child, readers);
  EXPECT_FALSE(child->stderr_pipe()) << "the copier owns the pipe";
  const std::vector<std::string> want = {
      "debug quillory_render: quillory-render: decoder h264",
      "debug quillory_render: ",
      "debug quillory_render: braces {} {:x} stay",
      "debug quillory_render: last",
  };
  EXPECT_TRUE(quillory_testing::eventually([&] { return log.lines().size() == want.size(); }));
  EXPECT_EQ(log.lines(), want);
  (void)child->wait();

  proc::Child without;  // no pipe: nothing happens
  pipe_stderr_to_tracing(without, readers);
}

// Runs `script` in a shell whose standard error is copied to the log, until
// it ends and the copier has read the end of the pipe.
void copy_stderr_of(const std::string& script) {
  proc::Command cmd("/bin/sh");
  cmd.args({"-c", script});
  cmd.stderr_to(proc::Stdio::Pipe);
  cmd.stdout_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  quillory_base::rt::ThreadSet readers;  // joins the copier at the end of the pipe
  pipe_stderr_to_tracing(*child, readers);
  auto status = child->wait();  // ends: the pipe is drained past the bound
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success()) << script;
}

// A chatty child: its lines are cut, the log takes a bounded number of them and one line
// about the rest, and the rest is still read (the child is not blocked on a full pipe).
TEST(PipeStderrToTracing, AChattyChildFillsTheLogOnlyUpToTheBound) {
  struct Case {
    const char* script;
    std::size_t logged;  // lines before the note
  };
  const std::vector<Case> cases = {
      {"i=0; while [ $i -lt 5000 ]; do echo \"line $i\" >&2; i=$((i+1)); done", kStderrLines},
      // 1024-byte lines (cut): the byte bound comes first.
      {"i=0; while [ $i -lt 100 ]; do printf '%03000d\\n' 0 >&2; i=$((i+1)); done", kStderrBytes / kStderrLineBytes},
  };
  for (const auto& c : cases) {
    CapturedLog log(kStderrLines + 8);
    copy_stderr_of(c.script);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.logged + 1) << c.script;
    for (std::size_t i = 0; i < c.logged; i++) {
      EXPECT_TRUE(lines[i].starts_with("debug quillory_render: ")) << lines[i];
      EXPECT_LE(lines[i].size(), std::string("debug quillory_render: ").size() + kStderrLineBytes) << lines[i];
    }
    EXPECT_TRUE(lines.back().starts_with("debug quillory_render: render: further standard error of this child not logged"))
        << lines.back();
  }
}

// The renderer's frame times asked for by a benchmark all reach the log at
// info level, past the bound of a chatty child; unasked they are ordinary lines.
TEST(PipeStderrToTracing, FrameTimesAskedForAreAllLoggedAtInfoLevel) {
  constexpr std::size_t kFrames = kStderrLines + 50;
  struct Case {
    const char* env;  // QUILLORY_FRAME_TIMES, or unset
    std::size_t info, debug;
    bool note;  // the line about the rest not logged
  };
  const std::vector<Case> cases = {
      {"1", kFrames, 1, false},
      {nullptr, 0, kStderrLines, true},
      {"0", 0, kStderrLines, true},
  };
  const std::string script = fmt::format(
      "echo 'quillory-render: selected decoder h264' >&2; i=0; while [ $i -lt {} ]; do "
      "echo \"quillory-render: frame-times $i 1 2 3 4 5\" >&2; i=$((i+1)); done",
      kFrames);
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv(kFrameTimesEnv, c.env, 1);
    } else {
      ::unsetenv(kFrameTimesEnv);
    }
    CapturedLog log(kFrames + 8);
    copy_stderr_of(script);
    ::unsetenv(kFrameTimesEnv);
    std::size_t info = 0, debug = 0;
    bool note = false;
    for (const auto& line : log.lines()) {
      if (line.starts_with("info quillory_render: quillory-render: frame-times ")) ++info;
      if (line.starts_with("debug quillory_render: quillory-render: ")) ++debug;
      if (line.starts_with("debug quillory_render: render: further standard error")) note = true;
    }
    const char* name = c.env ? c.env : "unset";
    EXPECT_EQ(info, c.info) << name;
    EXPECT_EQ(debug, c.debug) << name;
    EXPECT_EQ(note, c.note) << name;
  }
}

std::vector<std::string> sockets_on(std::uint16_t port) {
  std::vector<std::string> out;
  const std::string tail = ":" + std::to_string(port);
  for (const auto& s : test::udp_sockets()) {
    if (s.ends_with(tail)) out.push_back(s);
  }
  return out;
}

TEST_F(Renderers, ARealRendererOpensEverySdpWrittenOnLoopbackOnly) {
  quillory_base::rt::ThreadSet readers;
  for (const char* codec : {"h264", "h265", "hevc", "av1"}) {
    const auto port = free_udp_port();
    ASSERT_TRUE(port);
    auto sdp = write_sdp(private_dir_, *port, codec);
    ASSERT_TRUE(sdp) << sdp.error().text();
    auto child = spawn_render(QUILLORY_RENDER_BIN, *sdp, std::nullopt, false, true, readers);
    ASSERT_TRUE(child) << codec;
    EXPECT_TRUE(child->stdin_pipe() && child->stdout_pipe());
    EXPECT_FALSE(child->stderr_pipe()) << "taken by the log copier";
    const std::string rtp = "127.0.0.1:" + std::to_string(*port);
    const std::string rtcp = "127.0.0.1:" + std::to_string(*port + 1);
    std::vector<std::string> seen;
    EXPECT_TRUE(quillory_testing::eventually(
        [&] {
          seen = sockets_on(*port);
          auto partner = sockets_on(static_cast<std::uint16_t>(*port + 1));
          seen.insert(seen.end(), partner.begin(), partner.end());
          std::sort(seen.begin(), seen.end());
          return seen.size() >= 2;
        },
        20s, 20ms))
        << codec;
    EXPECT_EQ(seen, (std::vector<std::string>{rtp, rtcp})) << codec;
    process::terminate_child(*child);
    child->close_pipes();
  }
}

// A renderer that answers each line of its standard input on its standard
// output, so a test can tell it is alive.
fs::path echo_renderer(const fs::path& dir) {
  const fs::path p = dir / "echo-render";
  std::ofstream(p) << "#!/bin/sh\nwhile read line; do echo \"$line\"; done\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST_F(Renderers, ARendererOutlivesTheThreadThatStartedIt) {
  quillory_testing::TempDir dir;
  const fs::path program = echo_renderer(dir.path());
  quillory_base::rt::ThreadSet readers;
  std::optional<Child> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    child = spawn_render(program.string(), "/nonexistent.sdp", std::nullopt, false, false, readers);
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is fully gone, a parent-death signal tied to it would
  // have been sent already.
  const fs::path task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(quillory_testing::eventually([&] { return !fs::exists(task); }));
  const std::string ping = "ping\n";
  ASSERT_EQ(::write(child->stdin_pipe().get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  const auto answer = quillory_testing::read_line(child->stdout_pipe().get(), 10s);
  EXPECT_EQ(answer, "ping");
  process::terminate_child(*child);
}

TEST_F(Renderers, KillingTheAppWithSigkillEndsEveryRenderer) {
  std::vector<std::string> argv = {QUILLORY_SPAWN_CHILD, QUILLORY_RENDER_BIN};
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {  // two renderers and the rotated one
    const auto port = free_udp_port();
    ASSERT_TRUE(port);
    // Ports are only free, not held: keep each pair apart from the last.
    if (std::find(ports.begin(), ports.end(), *port) != ports.end()) {
      --i;
      continue;
    }
    auto sdp = write_sdp(private_dir_, *port, "h264");
    ASSERT_TRUE(sdp);
    ports.push_back(*port);
    argv.push_back(sdp->string());
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The stand-in app prints the pids on the pipe's write end, kept open for it.
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&" + std::to_string(out[1])};
  shell.insert(shell.end(), argv.begin(), argv.end());
  auto app = quillory_testing::Child::spawn(shell, {out[1]});
  ::close(out[1]);
  ASSERT_TRUE(app) << app.error();
  std::vector<pid_t> renderers;
  for (int i = 0; i < 3; ++i) {
    const auto line = quillory_testing::read_line(out[0], 20s);
    ASSERT_TRUE(line) << "renderer " << i;
    renderers.push_back(static_cast<pid_t>(std::stol(*line)));
  }
  ::close(out[0]);
  // Every renderer runs: its stream's sockets are bound.
  for (const auto port : ports) {
    EXPECT_TRUE(quillory_testing::eventually([&] { return !sockets_on(port).empty(); }, 20s, 20ms)) << port;
  }
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  (void)app->wait_for(10s);
  for (const pid_t pid : renderers) EXPECT_TRUE(quillory_testing::gone_within(pid, 10s)) << pid;
}

}  // namespace
}  // namespace quillory::native_view::spawn
