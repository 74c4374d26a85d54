// Two whole apps, the host on an X server of its own, the viewer drawing the session in its page
// (no native renderer): the host's screen shows on the viewer's canvas, a click and keys on the
// canvas arrive on the host's X server, a resolution picked in the session menu restarts the host's
// stream at that size and Auto returns it to the host's own, a sine on the host's sound server plays in the viewer's page, a
// chat line reaches the host app, and the viewer's recording of the session makes an MP4 while
// the host shows that it is recorded (also when started from the session menu, with the marks
// of both pages); a host that records incoming sessions is marked on both sides too; a stroke
// drawn on the viewer's picture paints in the host's overlay over its screen; two files dropped on
// the viewer's picture are dropped on the host's screen at that place, and a file a host
// application drags is dragged on out of the picture onto the viewer's desktop; a fast burst of
// keys typed while the host's screen changes arrives whole and in order. Streaming keeps both
// apps' logs short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/shared/clipboard/encode.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/sys/sys.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/files.h"
#include "testing/pulse_server.h"
#include "testing/xdnd.h"
// Xlib's macros (None, Bool, Status) last, after every header that might use those words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/x11.h"
#include "testing/x11_screen.h"

namespace {

using namespace std::chrono_literals;
using quillory_testing::click;
using quillory_testing::wait_for;

// The colour painted over the host's screen.
constexpr unsigned long kHostColour = 0x3070c0;
// The drawing toolbar's green.
constexpr quillory_testing::Rgb kInkGreen{0x34, 0xc7, 0x59};
// How long the session menu stays open in the test that counts the host's restarts.
constexpr int kMenuOpenSeconds = 20;
// How long the test of the logs streams, and how many info lines that may add to either app's
// log (a periodic line would add one or more each second).
constexpr int kStreamingSeconds = 10;
constexpr std::size_t kMaxStreamingInfoLines = 4;

// Checks that the first stream of the recording `file` is 640x480 video that
// decodes without an error; `codec`, when given, gets its codec.
void expect_clean_640x480_video(const std::filesystem::path& file, std::string* codec = nullptr) {
  const auto streams = quillory_testing::probe_file_streams(file);
  ASSERT_FALSE(streams.empty()) << file;
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[0].width, 640);
  EXPECT_EQ(streams[0].height, 480);
  EXPECT_EQ(quillory_testing::decode_errors(file), "");
  if (codec != nullptr) *codec = streams[0].codec;
}

// What arrived at the window covering the host's screen.
struct Arrived {
  std::vector<unsigned> buttons;
  std::string text;  // the keys pressed, as typed
};

class InPageSession : public quillory_testing::TwoApps {
 protected:
  // The host online on a screen of `geometry` covered by one window of kHostColour that records
  // pointer and key presses; the viewer connected, its tab active and drawing the host's screen.
  // `host_env` goes to the host app, `host_config` into its configuration; `viewer_prep` runs in
  // the viewer's page before it connects.
  void connect(const std::string& geometry, std::vector<std::string> host_env = {}, const std::string& viewer_prep = "",
               const std::string& host_config = "") {
    const auto screen = host_screen(geometry + "x24");
    ASSERT_FALSE(screen.empty());
    // The cover goes over the host's window once that is on the screen; the viewer starts
    // beside the rest of the host's start.
    ASSERT_NO_FATAL_FAILURE(launch_host({.config = host_config, .display = screen, .env = std::move(host_env)}));
    x_ = std::make_unique<quillory_testing::Screen>(screen);
    ASSERT_NE(x_->display(), nullptr);
    cover_ = quillory_testing::fill_screen(x_->display(), kHostColour);
    XSelectInput(x_->display(), cover_, ButtonPressMask | KeyPressMask);
    XSync(x_->display(), False);
    ASSERT_NO_FATAL_FAILURE(launch_viewer({.config = R"("native_video": false)"}));
    ASSERT_NO_FATAL_FAILURE(host_online());
    ASSERT_NO_FATAL_FAILURE(viewer_online());
    if (!viewer_prep.empty()) {
      ASSERT_EQ(viewer_->script("main", viewer_prep).value("ok", nlohmann::json()), true);
    }
    ASSERT_NO_FATAL_FAILURE(type_and_connect());
    ASSERT_NO_FATAL_FAILURE(decide("allow"));
    ASSERT_NO_FATAL_FAILURE(wait_for_page_drawing());
  }

  // The canvas size and the colour at (fx, fy), fractions of its width and height.
  nlohmann::json canvas_at(double fx, double fy) {
    return viewer_->script("main", R"(
      const c = document.querySelector('canvas[data-video]');
      if (!c || !c.width) return null;
      const d = c.getContext('2d').getImageData(Math.floor(c.width * )" + std::to_string(fx) + R"(), Math.floor(c.height * )" +
                                       std::to_string(fy) + R"(), 1, 1).data;
      return { w: c.width, h: c.height, rgb: [d[0], d[1], d[2]] };
    )");
  }

  // The point at (fx, fy), fractions of the canvas's width and height, in viewer screen coordinates.
  std::pair<int, int> canvas_point(double fx, double fy) {
    auto at = viewer_->script("main", R"(
      const r = document.querySelector('canvas[data-video]').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width * )" + std::to_string(fx) +
                                          R"(), Math.round(window.screenY + r.top + r.height * )" + std::to_string(fy) + R"()];
    )");
    EXPECT_TRUE(at.contains("ok")) << at.dump();
    if (!at.contains("ok")) return {0, 0};
    return {at["ok"][0].get<int>(), at["ok"][1].get<int>()};
  }
  std::pair<int, int> canvas_centre() { return canvas_point(0.5, 0.5); }

  // Collects what reached the covering window until `done` says enough or `limit` passes.
  Arrived arrived(const std::function<bool(const Arrived&)>& done, std::chrono::milliseconds limit = 10s) {
    Arrived got;
    quillory_testing::read_input(x_->display(), [&](const quillory_testing::XInput& in) {
      got.buttons.clear();
      for (const XButtonEvent& b : in.presses) got.buttons.push_back(b.button);
      got.text = in.text;
      return done(got);
    }, limit);
    return got;
  }

  // `pulse` started with a 440 Hz sine playing; its environment for the host app in `host_env`.
  static void sine_on(quillory_testing::PulseServer& pulse, std::vector<std::string>& host_env) {
    const auto err = pulse.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(pulse.output({"pactl", "load-module", "module-sine", "frequency=440"}));
    for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"})
      if (const auto v = quillory_base::sys::env(name))
        host_env.push_back(std::string(name) + "=" + std::string(*v));
  }

  std::unique_ptr<quillory_testing::Screen> x_;
  ::Window cover_ = 0;
};

TEST_F(InPageSession, TheHostsScreenShowsOnTheCanvasAndAClickAndKeysReachTheHostsXServer) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  const quillory_testing::Rgb want{0x30, 0x70, 0xc0};
  nlohmann::json seen;
  for (int i = 0; i < 40; i++) {
    seen = canvas_at(0.1, 0.1);
    if (seen.contains("ok") && seen["ok"].is_object()) {
      const auto& rgb = seen["ok"]["rgb"];
      if (quillory_testing::near({rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()}, want, quillory_testing::kTolerance))
        break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(seen.contains("ok") && seen["ok"].is_object()) << seen.dump();
  EXPECT_EQ(seen["ok"]["w"], 1280) << seen.dump();
  EXPECT_EQ(seen["ok"]["h"], 720) << seen.dump();
  const auto& rgb = seen["ok"]["rgb"];
  EXPECT_TRUE(quillory_testing::near({rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()}, want, quillory_testing::kTolerance))
      << seen.dump();

  // The first click takes control and is not sent; the second arrives on the host.
  const auto [cx, cy] = canvas_centre();
  ASSERT_TRUE(viewer_->click(cx, cy));
  auto controlling = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view]')?.dataset.controlling === 'true';", 20);
  ASSERT_EQ(controlling.value("ok", nlohmann::json()), true) << controlling.dump();
  XSetInputFocus(x_->display(), cover_, RevertToPointerRoot, CurrentTime);
  XSync(x_->display(), False);
  ASSERT_TRUE(viewer_->click(cx, cy));
  for (const char* key : {"q", "u", "i", "l", "l"}) ASSERT_TRUE(viewer_->key(key));
  const auto got = arrived([](const Arrived& a) { return !a.buttons.empty() && a.text.size() >= 5; });
  EXPECT_EQ(got.buttons, std::vector<unsigned>{1}) << logs();
  EXPECT_EQ(got.text, "quill") << logs();
}

TEST_F(InPageSession, TwentyKeysTypedInAFifthOfASecondOverAChangingScreenAllReachTheHostInOrder) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  const auto [cx, cy] = canvas_centre();
  ASSERT_TRUE(viewer_->click(cx, cy));  // takes control
  auto controlling = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view]')?.dataset.controlling === 'true';", 20);
  ASSERT_EQ(controlling.value("ok", nlohmann::json()), true) << controlling.dump();
  XSetInputFocus(x_->display(), cover_, RevertToPointerRoot, CurrentTime);
  XSync(x_->display(), False);
  // When each key reached the viewer's page, for a failure's message.
  viewer_->script("main", R"(
    window.__keyTimes = [];
    window.addEventListener('keydown', (e) => window.__keyTimes.push([e.key, Math.round(performance.now())]), true);
    return true;
  )");

  // The host's screen changes all the while, as it does under a user's typing: many frames to decode.
  std::optional<quillory_testing::ScreenPainter> painter(std::in_place, host_xvfb_->display(), cover_);
  std::this_thread::sleep_for(1s);

  const std::string keys = "abcdefghijklmnopqrst";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < keys.size(); i++) {
    ASSERT_TRUE(viewer_->key(std::string(1, keys[i])));
    std::this_thread::sleep_until(start + (i + 1) * 10ms);
  }
  const auto typed = std::chrono::steady_clock::now();

  std::string text;
  std::vector<long> arrivals;  // ms after the last key was typed
  const auto end = typed + 20s;
  while (text.size() < keys.size() && std::chrono::steady_clock::now() < end) {
    while (XPending(x_->display()) > 0) {
      XEvent e{};
      XNextEvent(x_->display(), &e);
      if (e.type != KeyPress) continue;
      char buf[8] = {};
      KeySym sym = 0;
      const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      text.append(buf, static_cast<std::size_t>(n));
      arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed).count());
    }
    std::this_thread::sleep_for(2ms);
  }
  painter.reset();
  std::string times;
  for (long a : arrivals) times += std::to_string(a) + " ";
  const auto page = viewer_->script("main", "return window.__keyTimes;").dump();
  const long typing = std::chrono::duration_cast<std::chrono::milliseconds>(typed - start).count();
  std::printf("typed %zu keys in %ld ms; the last arrived %ld ms after\n", keys.size(), typing,
              arrivals.empty() ? -1L : arrivals.back());
  EXPECT_EQ(text, keys) << "arrivals: " << times << "\npage: " << page;
  ASSERT_FALSE(arrivals.empty());
  // The viewer takes the keys before its page, whose thread is busy drawing the changing screen;
  // on a loaded machine the last still arrives up to about half a second late now and then (the
  // figure is printed above), so the bound keeps a wide margin.
  EXPECT_LT(arrivals.back(), 2000) << "arrivals: " << times << "\npage: " << page << logs();
}

TEST_F(InPageSession, AResolutionPickedInTheSessionMenuRestartsTheHostsStreamAtThatSizeAndAutoReturnsToTheHosts) {
  ASSERT_NO_FATAL_FAILURE(connect("1600x900"));
  auto size = wait_for(*viewer_, "main", "const c = document.querySelector('canvas[data-video]'); return c && c.width ? [c.width, c.height] : null;");
  ASSERT_EQ(size.value("ok", nlohmann::json()), nlohmann::json::array({1600, 900})) << size.dump();

  // A size picked in the session menu, then Auto: the stream returns to the host's own size.
  struct Step {
    const char* value;
    int w, h;
  };
  for (const Step& step : {Step{"1280x720", 1280, 720}, Step{"auto", 1600, 900}}) {
    SCOPED_TRACE(step.value);
    auto picked = wait_for(*viewer_, "main", R"(
      const option = document.querySelector('[data-session-menu] [data-menu-item="resolution"] [data-value=")" +
                                                 std::string(step.value) + R"("]');
      if (!option) { document.querySelector('[data-session-gear]')?.click(); return null; }
      option.click();
      return true;
    )", 20);
    ASSERT_EQ(picked.value("ok", nlohmann::json()), true) << picked.dump();
    size = wait_for(*viewer_, "main", "const c = document.querySelector('canvas[data-video]'); return c && c.width === " +
                                          std::to_string(step.w) + " && c.height === " + std::to_string(step.h) +
                                          " ? [c.width, c.height] : null;", 60);
    EXPECT_EQ(size.value("ok", nlohmann::json()), nlohmann::json::array({step.w, step.h}))
        << size.dump()
        << viewer_->script("main", "const c = document.querySelector('canvas[data-video]'); return c ? [c.width, c.height] : null;").dump()
        << logs();
  }
}

TEST_F(InPageSession, AnOpenSessionMenuRestartsNothingOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  const auto restarts = [&] {
    const std::string out = quillory_testing::slurp(host_->output());
    std::size_t n = 0;
    for (auto at = out.find("host-initiated restream"); at != std::string::npos; at = out.find("host-initiated restream", at + 1)) ++n;
    return n;
  };
  auto open = wait_for(*viewer_, "main", R"(
    if (document.querySelector('[data-session-menu]')) return true;
    document.querySelector('[data-session-gear]')?.click();
    return null;
  )", 20);
  ASSERT_EQ(open.value("ok", nlohmann::json()), true) << open.dump();
  const std::size_t before = restarts();
  // Long enough for every poll and statistics round of the open menu to run several times.
  std::this_thread::sleep_for(std::chrono::seconds(kMenuOpenSeconds));
  auto still = viewer_->script("main", "return !!document.querySelector('[data-session-menu]');");
  ASSERT_EQ(still.value("ok", nlohmann::json()), true) << still.dump();
  EXPECT_EQ(restarts(), before) << logs();
}

// What an app wrote to its output from byte `from` on: its info lines, and the lines that are
// no log line at all (a child's or a library's own output).
struct Written {
  std::vector<std::string> info, foreign;
};
Written written_since(const std::filesystem::path& output, std::size_t from) {
  static const std::regex kLogLine(R"(^\d{4}-\d\d-\d\dT[0-9:.]+Z +([A-Z]+) )");
  const std::string all = quillory_testing::slurp(output);
  std::istringstream in(all.substr(std::min(from, all.size())));
  Written w;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLogLine)) {
      // The app's own libraries (GLib, GTK) name the app's process.
      if (!line.empty() && line.find("(quillory:") == std::string::npos) w.foreign.push_back(line);
    } else if (m[1] == "INFO") {
      w.info.push_back(line);
    }
  }
  return w;
}

// Streaming logs only what happens: some seconds of a session add few info lines on either side,
// none of them each second, nothing of the encoder's or a child's own output, and no text about a
// system or library this one does not run.
TEST_F(InPageSession, AStreamingSessionKeepsBothLogsShort) {
  // With the host's sound too, so that its sound capture runs.
  quillory_testing::PulseServer pulse;
  std::vector<std::string> host_env;
  ASSERT_NO_FATAL_FAILURE(sine_on(pulse, host_env));
  ASSERT_NO_FATAL_FAILURE(connect("1280x720", host_env));
  std::this_thread::sleep_for(2s);  // past the start-up lines of the play
  const auto host_from = std::filesystem::file_size(host_->output());
  const auto viewer_from = std::filesystem::file_size(viewer_->output());
  std::this_thread::sleep_for(std::chrono::seconds(kStreamingSeconds));
  const auto host_info = written_since(host_->output(), host_from).info;
  const auto viewer_info = written_since(viewer_->output(), viewer_from).info;
  // The session ends: the children of the stream end too and what they still held comes out.
  ASSERT_NO_FATAL_FAILURE(close_tab_until_ended());
  std::this_thread::sleep_for(3s);
  for (const auto& [name, out, from, info_lines] : {std::tuple{"host", host_->output(), host_from, host_info},
                                                    std::tuple{"viewer", viewer_->output(), viewer_from, viewer_info}}) {
    const auto w = written_since(out, from);
    std::string info;
    for (const auto& l : info_lines) info += l + "\n";
    EXPECT_LE(info_lines.size(), kMaxStreamingInfoLines) << name << " logged at info while streaming:\n" << info;
    std::string foreign;
    for (const auto& l : w.foreign) foreign += l + "\n";
    EXPECT_TRUE(w.foreign.empty()) << name << " output outside its log:\n" << foreign;
    const std::string all = quillory_testing::slurp(out);
    for (const char* word : {"macOS", "SDL3"}) EXPECT_EQ(all.find(word), std::string::npos) << name << " " << word;
  }
}

TEST_F(InPageSession, AChatLineSentFromThePanelReachesTheHostApp) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  const auto record = quillory_testing::record_events("host-chat", "__hostChats", 900001);
  ASSERT_EQ(host_->script("main", record).value("ok", nlohmann::json()), true);
  auto sent = wait_for(*viewer_, "main", R"(
    const open = document.querySelector('[data-bar="chat"]');
    const input = document.querySelector('[data-chat-input]');
    if (!input) { open?.click(); return null; }
    input.value = 'hello from the viewer'; input.dispatchEvent(new Event('input', { bubbles: true }));
    const send = document.querySelector('[data-chat-send]');
    if (send.disabled) return null;
    send.click();
    return true;
  )", 20);
  ASSERT_EQ(sent.value("ok", nlohmann::json()), true) << sent.dump();
  auto chats = wait_for(*host_, "main", "return window.__hostChats.length ? window.__hostChats : null;", 40);
  ASSERT_TRUE(chats.contains("ok") && chats["ok"].is_array()) << chats.dump() << logs();
  EXPECT_EQ(chats["ok"][0]["text"], "hello from the viewer") << chats.dump();
  auto line = wait_for(*viewer_, "main", "return [...document.querySelectorAll('[data-chat-line][data-me=\"true\"]')].map((l) => l.textContent).join('|') || null;", 20);
  EXPECT_NE(line.value("ok", nlohmann::json()).dump().find("hello from the viewer"), std::string::npos) << line.dump();
}

// Counts the blocks of sound the page hands to Web Audio, and those that are not near silence (a
// peak of the first channel above 0.05); and the samples copied out of WebCodecs audio blocks,
// which in this engine keeps each block's memory for the life of the web process.
constexpr const char* kCountAudioBlocks = R"(
  if (typeof AudioBuffer === 'undefined') return false;
  const hook = (window.__audioBlocks = { blocks: 0, loud: 0, copiedFromCodec: 0 });
  if (typeof AudioData !== 'undefined') {
    const copyOut = AudioData.prototype.copyTo;
    AudioData.prototype.copyTo = function (...args) {
      hook.copiedFromCodec++;
      return copyOut.apply(this, args);
    };
  }
  const copy = AudioBuffer.prototype.copyToChannel;
  AudioBuffer.prototype.copyToChannel = function (samples, channel, ...rest) {
    if (channel === 0) {
      hook.blocks++;
      if (samples.some((v) => Math.abs(v) > 0.05)) hook.loud++;
    }
    return copy.call(this, samples, channel, ...rest);
  };
  return true;
)";

TEST_F(InPageSession, ASinePlayingOnTheHostsSoundServerReachesTheViewersPageAsSound) {
  quillory_testing::PulseServer pulse;
  std::vector<std::string> host_env;
  ASSERT_NO_FATAL_FAILURE(sine_on(pulse, host_env));
  ASSERT_NO_FATAL_FAILURE(connect("1280x720", host_env, kCountAudioBlocks));
  auto decoded = wait_for(*viewer_, "main", "return window.__audioBlocks.loud >= 50 ? window.__audioBlocks : null;", 40);
  ASSERT_TRUE(decoded.contains("ok") && decoded["ok"].is_object())
      << decoded.dump() << viewer_->script("main", "return window.__audioBlocks;").dump() << logs();
  EXPECT_EQ(decoded["ok"]["copiedFromCodec"], 0) << decoded.dump();
}

// Records the host app's "peer-recording" events in the host's main page.
const std::string kRecordPeerRecording =
    quillory_testing::record_events("peer-recording", "__peerRecording", 900002);

// A script that calls recording command `cmd` for the play the viewer's page shows and returns
// its reply; `then` picks from the reply (named `reply`).
std::string recording_call(const std::string& cmd, const std::string& then = "reply") {
  return R"(
    const view = document.querySelector('[data-session-view][data-play-id]');
    if (!view) return null;
    const raw = await window.webkit.messageHandlers.quillory.postMessage(
      JSON.stringify({ cmd: ')" + cmd + R"(', args: { id: Number(view.dataset.playId) } }));
    const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
    return )" + then + R"(;
  )";
}

TEST_F(InPageSession, TheViewersRecordingMakesAnMp4AndTheHostShowsThatItIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(connect("640x480"));
  ASSERT_EQ(host_->script("main", kRecordPeerRecording).value("ok", nlohmann::json()), true);

  // The start: running at once, and the host hears of it.
  auto started = viewer_->script("main", recording_call("record_start"));
  ASSERT_EQ(started["ok"]["ok"]["on"], true) << started.dump() << logs();
  auto marked = wait_for(*host_, "main", "return window.__peerRecording.length ? window.__peerRecording : null;", 40);
  ASSERT_TRUE(marked.contains("ok") && marked["ok"].is_array()) << marked.dump() << logs();
  EXPECT_EQ(marked["ok"][0]["on"], true) << marked.dump();
  EXPECT_GT(marked["ok"][0]["sid"].get<std::uint64_t>(), 0u) << marked.dump();

  // A key frame from the host opens the file; a few seconds of the session go into it.
  auto writing = wait_for(*viewer_, "main", recording_call("record_status_cmd", "reply?.ok?.file || null"), 40);
  ASSERT_TRUE(writing.contains("ok") && writing["ok"].is_string()) << writing.dump() << logs();
  std::this_thread::sleep_for(2s);

  // The stop: one good file, and the host hears the end.
  auto stopped = viewer_->script("main", recording_call("record_stop"));
  ASSERT_TRUE(stopped.contains("ok") && stopped["ok"].contains("ok")) << stopped.dump() << logs();
  const auto& final_state = stopped["ok"]["ok"];
  EXPECT_EQ(final_state["on"], false) << final_state.dump();
  EXPECT_EQ(final_state["error"], "") << final_state.dump();
  ASSERT_EQ(final_state["files"].size(), 1u) << final_state.dump();
  const std::string file = final_state["files"][0].get<std::string>();
  EXPECT_EQ(final_state["file"], file);
  std::string codec;
  ASSERT_NO_FATAL_FAILURE(expect_clean_640x480_video(file, &codec));
  EXPECT_TRUE(codec == "h264" || codec == "hevc") << codec;
  EXPECT_EQ(quillory_testing::first_video_packet_flags(file).substr(0, 1), "K");
  auto ended = wait_for(*host_, "main",
                        "const p = window.__peerRecording; return p.length > 1 && p[p.length - 1].on === false ? p : null;", 40);
  ASSERT_TRUE(ended.contains("ok") && ended["ok"].is_array()) << ended.dump() << logs();
  EXPECT_EQ(ended["ok"].size(), 2u) << "one start and one end: " << ended.dump();
}

TEST_F(InPageSession, ARecordingStartedFromTheSessionMenuIsMarkedOnBothSidesAndSavedAsAnMp4) {
  ASSERT_NO_FATAL_FAILURE(connect("640x480"));
  ASSERT_EQ(quillory_testing::click(*host_, "main", "[data-nav=\"connections\"]").value("ok", nlohmann::json()), true);

  // The menu's switch starts it: the viewer's mark counts the time, the host's row says it is recorded.
  auto switched = wait_for(*viewer_, "main", R"(
    const sw = document.querySelector('[data-session-menu] [data-menu-item="record"] [role="switch"]');
    if (!sw || sw.disabled) { if (!document.querySelector('[data-session-menu]')) document.querySelector('[data-session-gear]')?.click(); return null; }
    sw.click();
    return true;
  )", 20);
  ASSERT_EQ(switched.value("ok", nlohmann::json()), true) << switched.dump() << logs();
  auto counting = wait_for(*viewer_, "main", R"(
    const time = document.querySelector('[data-rec-mark] [data-rec-time]')?.textContent ?? '';
    return time >= '00:02' ? time : null;
  )", 60);
  ASSERT_TRUE(counting.contains("ok") && counting["ok"].is_string()) << counting.dump() << logs();
  auto marked = wait_for(*host_, "main", R"(
    const badge = document.querySelector('[data-incoming] .badge.rec');
    return badge ? { text: badge.textContent, title: badge.title } : null;
  )", 40);
  ASSERT_TRUE(marked.contains("ok") && marked["ok"].is_object()) << marked.dump() << logs();
  EXPECT_EQ(marked["ok"]["text"], "Records") << marked.dump();
  EXPECT_EQ(marked["ok"]["title"], "This person records the session") << marked.dump();

  // The mark's stop button ends it: the saved note names the file, which holds the session.
  ASSERT_EQ(quillory_testing::click(*viewer_, "main", "[data-rec-stop]").value("ok", nlohmann::json()), true);
  auto saved = wait_for(*viewer_, "main", "return document.querySelector('[data-rec-saved-text]')?.textContent ?? null;", 60);
  ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_string()) << saved.dump() << logs();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home("viewer")))
    if (entry.is_regular_file() && entry.path().extension() == ".mp4") files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << logs();
  EXPECT_EQ(saved["ok"], "Saved " + files[0].filename().string()) << saved.dump();
  ASSERT_NO_FATAL_FAILURE(expect_clean_640x480_video(files[0]));
  auto unmarked = wait_for(*host_, "main", "return !document.querySelector('[data-incoming] .badge.rec');", 40);
  EXPECT_EQ(unmarked.value("ok", nlohmann::json()), true) << logs();
  EXPECT_EQ(viewer_->script("main", "return !!document.querySelector('[data-rec-mark] [data-rec-time]');").value("ok", nlohmann::json()),
            false);
}

// Records the viewer's "play-recording" events (the host's marks) in its main page.
const std::string kRecordPlayRecording =
    quillory_testing::record_events("play-recording", "__playRecording", 900003);

// Records the host's "host-recording-saved" events in its main page.
const std::string kRecordSaved = quillory_testing::record_events("host-recording-saved", "__saved", 900004);

TEST_F(InPageSession, AHostThatRecordsIncomingSessionsWritesTheSessionAndTellsTheViewer) {
  ASSERT_NO_FATAL_FAILURE(connect("640x480", {}, kRecordPlayRecording, R"("record_incoming": true)"));
  ASSERT_EQ(host_->script("main", kRecordSaved).value("ok", nlohmann::json()), true);

  // The viewer hears that the host records; the host writes a file of the session.
  auto told = wait_for(*viewer_, "main", "return window.__playRecording.length ? window.__playRecording : null;", 40);
  ASSERT_TRUE(told.contains("ok") && told["ok"].is_array()) << told.dump() << logs();
  EXPECT_EQ(told["ok"][0][1], true) << told.dump();
  nlohmann::json writing;
  ASSERT_NO_FATAL_FAILURE(wait_for_host_recording(writing));
  EXPECT_EQ(writing["client"], false) << writing.dump();
  // Both sides show it: the viewer's session the host's mark, the host's Connections view its own.
  auto viewer_mark = wait_for(*viewer_, "main", "return document.querySelector('[data-rec-host]')?.title ?? null;", 40);
  EXPECT_EQ(viewer_mark.value("ok", nlohmann::json()), "The host records this session (its setting \"Record incoming sessions\").")
      << viewer_mark.dump() << logs();
  ASSERT_EQ(quillory_testing::click(*host_, "main", "[data-nav=\"connections\"]").value("ok", nlohmann::json()), true);
  auto host_mark = wait_for(*host_, "main", "return document.querySelector('[data-incoming] .badge.rec')?.textContent ?? null;", 40);
  EXPECT_EQ(host_mark.value("ok", nlohmann::json()), "Recorded here") << host_mark.dump() << logs();
  std::this_thread::sleep_for(2s);

  // The host ends the session: the file is finished and reported, the viewer told the end.
  auto disconnect = host_->script("main", R"(
    const raw = await window.webkit.messageHandlers.quillory.postMessage(
      JSON.stringify({ cmd: 'disconnect_peer', args: { sid: )" + std::to_string(writing["sid"].get<std::uint64_t>()) + R"( } }));
    return typeof raw === 'string' ? JSON.parse(raw) : raw;
  )");
  ASSERT_TRUE(disconnect.contains("ok") && disconnect["ok"].contains("ok")) << disconnect.dump();
  auto saved = wait_for(*host_, "main", "return window.__saved.length ? window.__saved : null;", 120);
  ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_array()) << saved.dump() << logs();
  const auto& summary = saved["ok"][0];
  EXPECT_EQ(summary["error"], "") << summary.dump();
  ASSERT_EQ(summary["files"].size(), 1u) << summary.dump();
  const std::string file = summary["files"][0].get<std::string>();
  EXPECT_EQ(writing["file"], file);
  ASSERT_NO_FATAL_FAILURE(expect_clean_640x480_video(file));
  EXPECT_EQ(quillory_testing::first_video_packet_flags(file).substr(0, 1), "K");
}

TEST_F(InPageSession, AStrokeDrawnOnTheViewersPicturePaintsInTheHostsOverlay) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  // The bar's draw button, then the green thick pen.
  auto drawing = wait_for(*viewer_, "main", R"(
    if (!document.querySelector('[data-draw-layer][data-on]')) { document.querySelector('[data-bar="draw"]')?.click(); return null; }
    document.querySelector('[data-draw-color="#34c759"]').click();
    document.querySelector('[data-draw-width="thick"]').click();
    return true;
  )", 40);
  ASSERT_EQ(drawing.value("ok", nlohmann::json()), true) << drawing.dump() << logs();

  // A line across the middle of the picture with the real pointer; it lies on the host's screen
  // from x 30 % to 70 % at half height.
  ASSERT_TRUE(viewer_->drag({canvas_point(0.3, 0.5), canvas_point(0.5, 0.5), canvas_point(0.7, 0.5)}));

  // The overlay's page has painted it, and nothing away from it.
  auto painted = wait_for(*host_, "annot-overlay-0", R"(
    const c = document.querySelector('canvas[data-window="annot-overlay"]');
    if (!c || !c.width) return null;
    const at = (fx, fy) => [...c.getContext('2d').getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data];
    const on = at(0.5, 0.5);
    return on[3] === 255 ? { on, off: at(0.5, 0.25), w: c.width, h: c.height } : null;
  )", 60);
  ASSERT_TRUE(painted.contains("ok") && painted["ok"].is_object()) << painted.dump() << logs();
  const auto& on = painted["ok"]["on"];
  EXPECT_TRUE(quillory_testing::near({on[0].get<int>(), on[1].get<int>(), on[2].get<int>()}, kInkGreen, 2)) << painted.dump();
  EXPECT_EQ(painted["ok"]["off"][3], 0) << painted.dump();

  // On the host's X server the overlay lies over the screen with the stroke in it.
  const auto seen = x_->wait_pixel(640, 360, kInkGreen, std::chrono::milliseconds(20000), 4);
  EXPECT_TRUE(quillory_testing::near(seen, kInkGreen, 4)) << seen << logs();
  EXPECT_FALSE(quillory_testing::near(x_->pixel(640, 180), kInkGreen, quillory_testing::kTolerance)) << x_->pixel(640, 180);
}

TEST_F(InPageSession, TwoFilesDroppedOnTheViewersPictureAreDroppedOnTheHostsScreenByteForByte) {
  ASSERT_NO_FATAL_FAILURE(connect("1280x720"));
  // A drop target over the whole of the host's screen, as a file manager's window would be.
  ::setenv("DISPLAY", host_xvfb_->display().c_str(), 1);
  quillory_testing::DropTarget target({});

  const auto outbox = home("viewer") / "Outbox";
  std::filesystem::create_directories(outbox);
  std::string binary;
  for (int i = 0; binary.size() < 300000; ++i) binary.push_back(static_cast<char>((i * 131 + i / 251) & 255));
  ASSERT_TRUE(quillory_testing::put_file(outbox / "scan.bin", binary));
  ASSERT_TRUE(quillory_testing::put_file(outbox / "notes one.txt", "first line\nsecond line\n"));

  // A file manager on the viewer's desktop drags them onto the middle of the picture.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  quillory_testing::XWindows viewer_screen;
  const auto [cx, cy] = canvas_centre();
  viewer_screen.warp(cx, cy);
  quillory::dragdrop::x11::drop::Source file_manager;
  auto took = file_manager.drop_files({outbox / "scan.bin", outbox / "notes one.txt"});
  ASSERT_TRUE(took) << took.error();
  ASSERT_TRUE(*took) << "the viewer's window did not take the drop" << logs();

  ASSERT_TRUE(quillory_testing::eventually([&] { return target.log().finished; }, 60s)) << logs();
  const auto log = target.log();
  ASSERT_EQ(log.reads.count("text/uri-list"), 1u);
  const auto paths = quillory::clipboard::encode::parse_uri_list(log.reads.at("text/uri-list").bytes);
  ASSERT_EQ(paths.size(), 2u) << log.reads.at("text/uri-list").bytes;
  EXPECT_EQ(paths[0].filename(), "scan.bin");
  EXPECT_EQ(paths[1].filename(), "notes one.txt");
  EXPECT_TRUE(quillory_testing::slurp(paths[0]) == binary) << paths[0];
  EXPECT_EQ(quillory_testing::slurp(paths[1]), "first line\nsecond line\n");
  // Dropped at the middle of the host's screen (within the rounding of the two pictures' pixels).
  const auto positions = log.of("XdndPosition");
  ASSERT_FALSE(positions.empty());
  const int x = static_cast<int>(positions.back().data[2] >> 16), y = static_cast<int>(positions.back().data[2] & 0xffff);
  EXPECT_LE(std::abs(x - 640), 2) << x;
  EXPECT_LE(std::abs(y - 360), 2) << y;
}

TEST_F(InPageSession, AFileDraggedOnTheHostIsDraggedOutOfThePictureOntoTheViewersDesktop) {
  // A square screen in the wide page: the picture has bars left and right, inside the canvas.
  ASSERT_NO_FATAL_FAILURE(connect("720x720"));
  // The press must reach no client of the host's screen but the drag source that grabs it.
  XSelectInput(x_->display(), cover_, NoEventMask);
  XSync(x_->display(), False);
  const auto file = home("host") / "report.pdf";
  std::string bytes;
  for (int i = 0; bytes.size() < 200000; ++i) bytes.push_back(static_cast<char>((i * 97 + i / 509) & 255));
  ASSERT_TRUE(quillory_testing::put_file(file, bytes));
  ASSERT_EQ(viewer_->script("main", quillory_testing::record_events("drag-out-started", "__dragStarted", 900181))
                .value("ok", nlohmann::json()),
            true);

  // The first click takes control; the presses after it are the host's.
  const auto [cx, cy] = canvas_centre();
  ASSERT_TRUE(viewer_->click(cx, cy));
  auto controlling = wait_for(*viewer_, "main", "return document.querySelector('[data-session-view]')?.dataset.controlling === 'true';", 20);
  ASSERT_EQ(controlling.value("ok", nlohmann::json()), true) << controlling.dump();
  const auto host_button = [&] {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_->display(), x_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  };
  // Into the bar beside the picture.
  auto bar = viewer_->script("main", R"(
    const c = document.querySelector('canvas[data-video]');
    const r = c.getBoundingClientRect();
    const w = r.height * c.width / c.height;
    return [Math.round(window.screenX + r.left + (r.width - w) / 4), Math.round(window.screenY + r.top + r.height / 2)];
  )");
  ASSERT_TRUE(bar.contains("ok")) << bar.dump();
  const int bx = bar["ok"][0], by = bar["ok"][1];

  // The press, then an application on the host starts dragging the file under the held button,
  // then the pointer leaves the picture: the viewer's desktop takes the drag on. Pressed again
  // until the host's drag watch had seen the drag start before the viewer asked.
  ::setenv("DISPLAY", host_xvfb_->display().c_str(), 1);
  std::unique_ptr<quillory_testing::DragSource> source;
  nlohmann::json started;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_TRUE(viewer_->move(cx, cy));
    ASSERT_TRUE(viewer_->button(true));
    ASSERT_TRUE(quillory_testing::eventually(host_button, 30s)) << "the press did not reach the host" << logs();
    source = std::make_unique<quillory_testing::DragSource>(
        quillory_testing::DragSource::Script{.uri_list = "file://" + file.string() + "\r\n"});
    ASSERT_TRUE(source->ready());
    for (int step = 1; step <= 8; ++step) ASSERT_TRUE(viewer_->move(cx + (bx - cx) * step / 8, cy + (by - cy) * step / 8));
    started = wait_for(*viewer_, "main", "return window.__dragStarted.length ? window.__dragStarted[0] : null;", 6);
    if (started.contains("ok") && started["ok"].is_object()) break;
    source->release();
    source.reset();
    ASSERT_TRUE(viewer_->move(cx, cy));
    ASSERT_TRUE(viewer_->button(false));
    ASSERT_TRUE(quillory_testing::eventually([&] { return !host_button(); }, 30s)) << logs();
  }
  ASSERT_TRUE(started.contains("ok") && started["ok"].is_object()) << started.dump() << logs();

  // A file manager's window on the viewer's desktop, over everything, takes the drop.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  quillory_testing::DropTarget target({.read_wait = std::chrono::milliseconds(60000)});
  for (int step = 1; step <= 8 && target.log().of("XdndPosition").empty(); ++step) {
    ASSERT_TRUE(viewer_->move(bx + step * 4, by + step * 4));
    quillory_testing::eventually([&] { return !target.log().of("XdndPosition").empty(); }, 2s);
  }
  ASSERT_FALSE(target.log().of("XdndPosition").empty()) << logs();
  ASSERT_TRUE(viewer_->button(false));
  ASSERT_TRUE(quillory_testing::eventually([&] { return target.log().finished; }, 90s)) << logs();
  source->release();

  const auto log = target.log();
  ASSERT_EQ(log.reads.count("text/uri-list"), 1u);
  const auto paths = quillory::clipboard::encode::parse_uri_list(log.reads.at("text/uri-list").bytes);
  ASSERT_EQ(paths.size(), 1u) << log.reads.at("text/uri-list").bytes << logs();
  EXPECT_EQ(paths[0].filename(), "report.pdf");
  EXPECT_TRUE(quillory_testing::slurp(paths[0]) == bytes) << paths[0];
}

}  // namespace
