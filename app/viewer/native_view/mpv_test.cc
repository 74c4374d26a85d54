#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/private_tmp/private_tmp.h"
#include "app/viewer/native_view/ipc.h"
#include "app/viewer/native_view/mpv_stats.h"
#include "app/viewer/native_view/spawn.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/rtp_sender.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include "testing/x11_screen.h"

namespace quillory::native_view {
namespace {

using namespace std::chrono_literals;

// ---- the command line --------------------------------------------------------

std::vector<std::string> args(std::optional<std::uint64_t> wid, std::optional<std::string_view> bufsz, bool osd) {
  return spawn::mpv_command("/p/video.sdp", wid, "/p/quillory-mpv-7.sock", bufsz, osd).arguments();
}

std::string demuxer_option(const std::vector<std::string>& a) {
  for (const auto& s : a) {
    if (s.starts_with("--demuxer-lavf-o=")) return s;
  }
  return "";
}

TEST(MpvCommand, BufferSizeComesFromTheSettingOrTheDefault) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t want;
  };
  const Case cases[] = {{std::nullopt, 262144}, {"1048576", 1048576}, {"+1048576", 1048576}, {"large", 262144},
                        {"-5", 262144},         {"", 262144},         {"4294967296", 262144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    EXPECT_EQ(spawn::mpv_buffer_size(c.value), c.want);
    EXPECT_EQ(demuxer_option(args(std::nullopt, c.value, false)),
              "--demuxer-lavf-o=protocol_whitelist=%29%file,udp,rtp,rtcp,crypto,data,buffer_size=" +
                  std::to_string(c.want) +
                  ",fifo_size=1000000,overrun_nonfatal=1,fflags=+nobuffer+discardcorrupt,probesize=32,"
                  "analyzeduration=0,max_delay=0,localaddr=127.0.0.1");
  }
  // The length prefix counts the protocol list exactly.
  EXPECT_EQ(std::string("file,udp,rtp,rtcp,crypto,data").size(), 29u);
}

TEST(MpvCommand, OwnWindowListInOrder) {
  const std::vector<std::string> want = {
      "--hwdec=auto", "--vo=gpu", "--profile=low-latency", "--cache=no", "--demuxer-readahead-secs=0",
      "--vd-lavc-threads=1", "--framedrop=decoder", "--untimed", "--no-correct-pts", "--video-sync=desync",
      "--demuxer-lavf-probe-info=no", "--audio=no", "--no-osc", "--no-config", "--input-vo-keyboard=no",
      "--no-input-default-bindings", "--input-cursor=no", "--cursor-autohide=always",
      demuxer_option(args(std::nullopt, std::nullopt, false)), "--input-ipc-server=/p/quillory-mpv-7.sock",
      "--geometry=1280x720", "--title=Quillory", "/p/video.sdp"};
  const auto cmd = spawn::mpv_command("/p/video.sdp", std::nullopt, "/p/quillory-mpv-7.sock", std::nullopt, false);
  EXPECT_EQ(cmd.program(), "mpv");
  EXPECT_EQ(cmd.arguments(), want);
}

TEST(MpvCommand, EmbeddedWithOsdEvenWhenItsValueIsEmpty) {
  const auto a = args(0x2a00b, "", true);
  const std::vector<std::string> tail(a.end() - 9, a.end());
  const std::vector<std::string> want = {
      "--osd-level=3",
      "--osd-align-x=right",
      "--osd-align-y=top",
      "--osd-font-size=22",
      "--osd-back-color=#80000000",
      "--osd-status-msg=Quillory   FPS ${estimated-vf-fps}   drops ${decoder-frame-drop-count}   ${video-bitrate}",
      "--wid=0x2a00b",
      "--gpu-context=x11egl",
      "/p/video.sdp"};
  EXPECT_EQ(tail, want);
  EXPECT_EQ(a[a.size() - 10], "--input-ipc-server=/p/quillory-mpv-7.sock");
}

TEST(MpvCommand, SocketLivesInThePrivateDirectory) {
  private_tmp::PrivateTmp tmp(quillory_base::rt::system_clock());
  auto dir = tmp.dir();
  ASSERT_TRUE(dir) << dir.error().text();
  auto path = spawn::mpv_socket_path(tmp, 42);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->parent_path(), *dir);
  EXPECT_EQ(path->filename(), "quillory-mpv-42.sock");
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// ---- a scripted IPC server ---------------------------------------------------

// Answers each request line with what `answer` gives for the property name
// ("" closes the connection without an answer).
class FakeIpc {
 public:
  using Answer = std::function<std::string(const std::string& property)>;

  FakeIpc(fs::path path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listen_ = proc::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeIpc() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      proc::Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string line;
      char c = 0;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
      auto req = json::parse(line);
      std::string property = req ? (*req)["command"][1].get<std::string>() : "?";
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      const std::string out = answer_(property);
      if (!out.empty()) (void)::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  fs::path path_;
  Answer answer_;
  proc::Fd listen_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(MpvIpc, PropertyValueTakesData) {
  quillory_testing::TempDir dir;
  const auto sock = dir.path() / "s.sock";
  FakeIpc server(sock, [](const std::string& p) -> std::string {
    if (p == "a") return "{\"data\":12.5,\"error\":\"success\"}\n";
    if (p == "b") return "{\"error\":\"property unavailable\"}\n";
    if (p == "c") return "[1]\n";
    if (p == "d") return "not json\n";
    if (p == "e") return "\xff\xfe\n";
    return "";
  });
  EXPECT_EQ(ipc::property_value(sock, "a"), json::Value(12.5));
  EXPECT_EQ(ipc::property_value(sock, "b"), std::nullopt);
  EXPECT_EQ(ipc::property_value(sock, "c"), std::nullopt);
  EXPECT_EQ(ipc::property_value(sock, "d"), std::nullopt);
  EXPECT_EQ(ipc::property_value(sock, "e"), std::nullopt);
  EXPECT_EQ(ipc::property_value(sock, "silent"), std::nullopt);
  EXPECT_EQ(ipc::property_value(dir.path() / "none.sock", "a"), std::nullopt);
  EXPECT_EQ(server.requests().front(), "{\"command\":[\"get_property\",\"a\"]}");
}

TEST(MpvIpc, SampleConversions) {
  struct Case {
    std::optional<json::Value> v;
    double number;
    std::int64_t count;
  };
  const Case cases[] = {{std::nullopt, 0, 0},
                        {json::Value(-3), 0, 0},
                        {json::Value(7u), 7, 7},
                        {json::Value(2.9), 2.9, 2},
                        {json::Value("5"), 0, 0},
                        {json::Value(true), 0, 0},
                        {json::Value(1e300), 1e300, INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v ? c.v->dump() : "none");
    EXPECT_EQ(render::mpv_number(c.v), c.number);
    EXPECT_EQ(render::mpv_count(c.v), c.count);
  }
}

TEST(MpvIpc, PictureSizeNeedsTwoWholeSides) {
  using Size = render_stats::protocol::Size;
  struct Case {
    std::optional<json::Value> w, h;
    std::optional<Size> size;
  };
  const Case cases[] = {{json::Value(1280u), json::Value(720u), Size{1280, 720}},
                        {json::Value(1920.0), json::Value(1080.0), Size{1920, 1080}},
                        {json::Value(2), json::Value(2), Size{2, 2}},
                        {json::Value(1), json::Value(720u), std::nullopt},
                        {json::Value(1280u), json::Value(0), std::nullopt},
                        {json::Value(-1280), json::Value(720u), std::nullopt},
                        {json::Value(1280.5), json::Value(720u), std::nullopt},
                        {json::Value(1280u), json::Value(5e9), std::nullopt},
                        {json::Value("1280"), json::Value(720u), std::nullopt},
                        {std::nullopt, json::Value(720u), std::nullopt},
                        {json::Value(1280u), std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.w ? c.w->dump() : "none") + " x " + (c.h ? c.h->dump() : "none"));
    EXPECT_EQ(render::mpv_size(c.w, c.h), c.size);
  }
}

// ---- the polling task --------------------------------------------------------

class Sink final : public render_stats::StatusSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  void engage_render() override { ++engaged_; }
  void set_render_focused(bool f) override {
    std::lock_guard lock(mu_);
    focus_.push_back(f);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<bool> focus() {
    std::lock_guard lock(mu_);
    return focus_;
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.first == name;
    return n;
  }
  int engaged() const { return engaged_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<bool> focus_;
  std::atomic<int> engaged_{0};
};

class Poller : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPlay = 7;

  void TearDown() override {
    task_.cancel();
    if (task_) (void)runtime_.block_on(task_.stop());
    std::lock_guard lock(state_.plays_mu);
    state_.plays.clear();
  }

  void add_play() {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.emplace(kPlay, state::PlaySession{
                                    .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  void stop_play() {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.at(kPlay).alive->store(false);
  }

  void start(bool follow) {
    task_ = rt::spawn(runtime_.executor(),
                      render::run_mpv_ipc_stats({.state = &state_, .executor = runtime_.executor(), .sink = sink_,
                                                 .clock = &clock_},
                                                kPlay, sock_, follow),
                      "poller");
  }

  // Lets the task reach its next sleep, then moves to the next tick.
  void tick() {
    ASSERT_TRUE(clock_.wait_for_timers(1)) << "events " << sink_->events().size() << " finished " << task_.is_finished();
    clock_.advance(1s);
  }
  // Waits for statistics event `n`; false if the task ended first.
  bool polled(std::size_t n) {
    return quillory_testing::eventually([&] { return sink_->count("play-vstats") >= n || task_.is_finished(); }) &&
           sink_->count("play-vstats") >= n;
  }
  // The first poll runs at once; then one tick per further poll, up to `n`.
  void polls(std::size_t n) {
    ASSERT_TRUE(polled(1));
    for (std::size_t i = 2; i <= n; ++i) {
      tick();
      ASSERT_TRUE(polled(i));
    }
  }

  quillory_testing::TempDir dir_;
  fs::path sock_ = dir_.path() / "quillory-mpv-7.sock";
  rt::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "mpv"}};
  rt::ManualClock clock_;
  state::AppState state_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  rt::Task<void> task_;
};

TEST_F(Poller, ConvertsAnswersIntoStatistics) {
  FakeIpc server(sock_, [](const std::string& p) -> std::string {
    if (p == "estimated-vf-fps") return "{\"error\":\"property unavailable\"}\n";
    if (p == "decoder-frame-drop-count") return "{\"data\":-4}\n";
    if (p == "video-bitrate") return "{\"data\":2500000}\n";
    if (p == "demuxer-cache-duration") return "{\"data\":0.035}\n";
    if (p == "dwidth") return "{\"data\":1280}\n";
    if (p == "dheight") return "{\"data\":720}\n";
    return "{\"data\":true}\n";
  });
  add_play();
  start(false);
  ASSERT_TRUE(quillory_testing::eventually([&] { return sink_->count("play-vstats") == 1; }));
  // The size first, as the renderer's statistics line gives it: the page
  // letterboxes the pointer into the same picture mpv draws.
  const auto ev = sink_->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>("play-dims", "[7,1280,720]")));
  EXPECT_EQ(ev[1].first, "play-vstats");
  EXPECT_EQ(ev[2].first, "play-ready");
  auto v = json::parse(ev[1].second);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["id"], 7);
  EXPECT_EQ((*v)["fps"], 0.0);
  EXPECT_EQ((*v)["drops"], 0);
  EXPECT_DOUBLE_EQ((*v)["mbps"].get<double>(), 2.5);
  EXPECT_NEAR((*v)["decodeMs"].get<double>(), 35, 1e-9);
  // Without focus following, "focused" is never asked.
  for (const auto& r : server.requests()) EXPECT_EQ(r.find("focused"), std::string::npos) << r;
  EXPECT_TRUE(sink_->focus().empty());
}

TEST_F(Poller, SizeEveryPollOnceMpvKnowsIt) {
  std::atomic<int> asks{0};
  FakeIpc server(sock_, [&](const std::string& p) -> std::string {
    if (p == "dwidth") return asks++ == 0 ? "{\"error\":\"property unavailable\"}\n" : "{\"data\":1920}\n";
    if (p == "dheight") return "{\"data\":1080}\n";
    return "{\"data\":0}\n";
  });
  add_play();
  start(false);
  polls(3);
  std::vector<std::pair<std::string, std::string>> dims;
  for (const auto& e : sink_->events())
    if (e.first == "play-dims") dims.push_back(e);
  const std::pair<std::string, std::string> want("play-dims", "[7,1920,1080]");
  EXPECT_EQ(dims, (std::vector{want, want}));
}

TEST_F(Poller, ReadyOnceAtTheFirstPositiveReading) {
  std::atomic<int> fps_asks{0};
  FakeIpc server(sock_, [&](const std::string& p) -> std::string {
    if (p == "estimated-vf-fps") return fps_asks++ < 2 ? "{\"data\":0}\n" : "{\"data\":59.9}\n";
    return "{\"data\":0}\n";
  });
  add_play();
  start(false);
  polls(5);
  const auto ev = sink_->events();
  std::vector<std::string> names;
  for (const auto& e : ev) names.push_back(e.first);
  const std::vector<std::string> want = {"play-vstats", "play-vstats", "play-vstats", "play-ready",
                                         "play-vstats", "play-vstats"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(ev[3].second, "7");
}

TEST_F(Poller, PlayAddedLateIsStillPolled) {
  FakeIpc server(sock_, [](const std::string&) -> std::string { return "{\"data\":1}\n"; });
  start(false);
  for (int i = 0; i < 10; ++i) tick();
  ASSERT_TRUE(clock_.wait_for_timers(1));  // that tick found no play
  add_play();
  tick();
  ASSERT_TRUE(polled(1));
  EXPECT_FALSE(task_.is_finished());
  ASSERT_TRUE(clock_.wait_for_timers(1));
  stop_play();
  tick();
  ASSERT_TRUE(quillory_testing::eventually([&] { return task_.is_finished(); }));
  EXPECT_EQ(sink_->count("play-vstats"), 1u);
}

TEST_F(Poller, GivesUpAfterFifteenTicksWithoutThePlay) {
  start(false);
  for (int i = 0; i < 13; ++i) tick();
  ASSERT_TRUE(clock_.wait_for_timers(1));  // the 15th tick is still ahead
  EXPECT_FALSE(task_.is_finished());
  clock_.advance(1s);
  ASSERT_TRUE(quillory_testing::eventually([&] { return task_.is_finished(); }));
  EXPECT_EQ(clock_.pending_timers(), 0u);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Poller, EndsWhenThePlayIsReplacedDuringAPoll) {
  std::atomic<int> asked{0};
  FakeIpc server(sock_, [&](const std::string& p) -> std::string {
    if (p == "demuxer-cache-duration" && ++asked == 2) {
      // A new record under the same id, with a running flag of its own.
      std::lock_guard lock(state_.plays_mu);
      state_.plays.erase(kPlay);
      state_.plays.emplace(kPlay, state::PlaySession{
                                      .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
    }
    return "{\"data\":1}\n";
  });
  add_play();
  start(false);
  polls(1);
  tick();
  ASSERT_TRUE(quillory_testing::eventually([&] { return task_.is_finished(); }));
  EXPECT_EQ(sink_->count("play-vstats"), 1u);
}

TEST_F(Poller, FocusFollowing) {
  struct Case {
    std::vector<std::string> answers;  // of "focused", one per poll
    std::vector<bool> flag;            // the render-focus writes
    int engaged;
  };
  const std::string t = "{\"data\":true}\n", f = "{\"data\":false}\n", unknown = "{\"error\":\"x\"}\n";
  const Case cases[] = {
      {{t, t, f, t}, {true, true, false, true}, 1},
      {{t, unknown, unknown}, {true, false}, 0},
      {{t, unknown, t, unknown, t}, {true, true, true}, 0},
      {{f, t, unknown, t}, {false, true, true}, 1},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<Sink>();
    std::atomic<std::size_t> asked{0};
    FakeIpc server(sock_, [&](const std::string& p) -> std::string {
      if (p != "focused") return "{\"data\":1}\n";
      const std::size_t i = asked++;
      return i < c.answers.size() ? c.answers[i] : unknown;
    });
    add_play();
    start(true);
    polls(c.answers.size());
    EXPECT_EQ(sink_->focus(), c.flag);
    EXPECT_EQ(sink_->engaged(), c.engaged);
    TearDown();
    fs::remove(sock_);
  }
}

// ---- the real player ---------------------------------------------------------

// mpv with a window of its own on a private X server, fed by ffmpeg over
// loopback RTP: its window shows the stream's colour and the poller reports
// it ready.
TEST(MpvPlayer, ShowsTheStreamInItsOwnWindow) {
  auto x = quillory_testing::Xvfb::start("1280x720x24");
  ASSERT_TRUE(x) << x.error();
  ::setenv("DISPLAY", x->display().c_str(), 1);
  // The private X server has Mesa's software GL only, which mpv passes over
  // unless told to accept it; the rest of the command line is the app's.
  quillory_testing::FakeTools tools;
  tools.script("mpv", "exec /usr/bin/mpv --gpu-sw \"$@\"");
  const auto port = spawn::free_udp_port();
  ASSERT_TRUE(port);
  private_tmp::PrivateTmp tmp(quillory_base::rt::system_clock());
  auto sdp = spawn::write_sdp(tmp, *port, "h264");
  ASSERT_TRUE(sdp) << sdp.error().text();
  auto sock = spawn::mpv_socket_path(tmp, 99);
  ASSERT_TRUE(sock);
  auto child = spawn::spawn_mpv(*sdp, std::nullopt, *sock);
  ASSERT_TRUE(child) << "mpv did not start";
  quillory_testing::ColourSender sender(*port, {.colour = "0x3070c0"});

  quillory_testing::Screen screen(x->display());
  ::Window w = 0;
  ASSERT_TRUE(screen.wait_until([&] { return (w = screen.named_window("Quillory")) != 0; }, 10000ms));
  ASSERT_TRUE(screen.wait_until([&] { return screen.attributes(w).map_state == IsViewable; }, 10000ms));
  const auto want = quillory_testing::hex_colour("0x3070c0");
  const auto a = screen.attributes(w);
  const auto got = screen.wait_pixel(a.width / 2, a.height / 2, want, 15000ms, 24);
  EXPECT_TRUE(quillory_testing::near(got, want, 24)) << got;

  // The poller against the real IPC socket.
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "mpv"});
  state::AppState st;
  {
    std::lock_guard lock(st.plays_mu);
    st.plays.emplace(99, state::PlaySession{
                             .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  auto sink = std::make_shared<Sink>();
  auto task = rt::spawn(runtime.executor(),
                        render::run_mpv_ipc_stats({.state = &st, .executor = runtime.executor(), .sink = sink},
                                                  99, *sock, true),
                        "poller");
  EXPECT_TRUE(quillory_testing::eventually([&] { return sink->count("play-ready") == 1; }, 20000ms));
  // The size of the picture it letterboxes into its window: the sender's.
  EXPECT_TRUE(quillory_testing::eventually([&] {
    for (const auto& e : sink->events())
      if (e == std::pair<std::string, std::string>("play-dims", "[99,640,480]")) return true;
    return false;
  }, 5000ms));
  {
    std::lock_guard lock(st.plays_mu);
    st.plays.at(99).alive->store(false);
  }
  EXPECT_TRUE(quillory_testing::eventually([&] { return task.is_finished(); }, 5000ms));
  (void)child->kill();
  (void)child->wait();
  fs::remove(*sdp);
  fs::remove(*sock);
}

}  // namespace
}  // namespace quillory::native_view
