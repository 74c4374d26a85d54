// Two whole apps, the host on an X server of its own, the viewer drawing the session in its page
// (no native renderer): the host's screen shows on the viewer's canvas, a click and keys on the
// canvas arrive on the host's X server, a resolution picked in the session menu restarts the host's
// stream at that size and Auto returns it to the host's own, a sine on the host's sound server is decoded in the viewer's page, and a
// chat line reaches the host app.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle/two_apps_test_support.h"
#include "testing/pulse_server.h"
// Xlib's macros (None, Bool, Status) last, after every header that might use those words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/x11.h"
#include "testing/x11_screen.h"

namespace {

using namespace std::chrono_literals;
using quillory_testing::wait_for;

// The colour painted over the host's screen.
constexpr unsigned long kHostColour = 0x3070c0;
// How long the session menu stays open in the test that counts the host's restarts.
constexpr int kMenuOpenSeconds = 20;

// What arrived at the window covering the host's screen.
struct Arrived {
  std::vector<unsigned> buttons;
  std::string text;  // the keys pressed, as typed
};

class InPageSession : public quillory_testing::TwoApps {
 protected:
  // The host online on a screen of `geometry` covered by one window of kHostColour that records
  // pointer and key presses; the viewer connected, its tab active and drawing the host's screen.
  // `host_env` goes to the host app; `viewer_prep` runs in the viewer's page before it connects.
  void connect(const std::string& geometry, std::vector<std::string> host_env = {}, const std::string& viewer_prep = "") {
    const auto screen = host_screen(geometry + "x24");
    ASSERT_FALSE(screen.empty());
    ASSERT_NO_FATAL_FAILURE(start_host({.display = screen, .env = std::move(host_env)}));
    x_ = std::make_unique<quillory_testing::Screen>(screen);
    ASSERT_NE(x_->display(), nullptr);
    cover_ = quillory_testing::fill_screen(x_->display(), kHostColour);
    XSelectInput(x_->display(), cover_, ButtonPressMask | KeyPressMask);
    XSync(x_->display(), False);
    ASSERT_NO_FATAL_FAILURE(start_viewer({.config = R"("native_video": false)"}));
    if (!viewer_prep.empty()) {
      ASSERT_EQ(viewer_->script("main", viewer_prep).value("ok", nlohmann::json()), true);
    }
    ASSERT_NO_FATAL_FAILURE(type_and_connect());
    ASSERT_NO_FATAL_FAILURE(decide("allow"));
    auto drawing = wait_for(*viewer_, "main", R"(
      return !!document.querySelector('[data-tab][data-phase="active"]')
        && !!document.querySelector('[data-session-view][data-path="page"][data-has-video="true"]');
    )");
    ASSERT_EQ(drawing.value("ok", nlohmann::json()), true) << drawing.dump() << logs();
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

  // The canvas's centre in viewer screen coordinates.
  std::pair<int, int> canvas_centre() {
    auto at = viewer_->script("main", R"(
      const r = document.querySelector('canvas[data-video]').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];
    )");
    EXPECT_TRUE(at.contains("ok")) << at.dump();
    return {at["ok"][0].get<int>(), at["ok"][1].get<int>()};
  }

  // Collects what reached the covering window until `done` says enough or `limit` passes.
  Arrived arrived(const std::function<bool(const Arrived&)>& done, std::chrono::milliseconds limit = 10s) {
    Arrived got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      while (XPending(x_->display()) > 0) {
        XEvent e{};
        XNextEvent(x_->display(), &e);
        if (e.type == ButtonPress) got.buttons.push_back(e.xbutton.button);
        if (e.type == KeyPress) {
          char buf[8] = {};
          KeySym sym = 0;
          const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          got.text.append(buf, static_cast<std::size_t>(n));
        }
      }
      std::this_thread::sleep_for(30ms);
    }
    return got;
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

// Counts the blocks the page's Opus decoders put out, and those that are not near silence (a
// peak of the first channel above 0.05).
constexpr const char* kCountAudioBlocks = R"(
  if (typeof AudioDecoder === 'undefined') return false;
  const hook = (window.__audioBlocks = { blocks: 0, loud: 0, error: '' });
  const Decoder = AudioDecoder;
  window.AudioDecoder = class extends Decoder {
    constructor(init) {
      super({ ...init, output: (block) => {
        hook.blocks++;
        try {
          const samples = new Float32Array(block.numberOfFrames);
          block.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
          if (samples.some((v) => Math.abs(v) > 0.05)) hook.loud++;
        } catch (e) {
          hook.error = String(e);
        }
        init.output(block);
      } });
    }
  };
  return true;
)";

TEST_F(InPageSession, ASinePlayingOnTheHostsSoundServerIsDecodedInTheViewersPage) {
  quillory_testing::PulseServer pulse;
  const auto err = pulse.start();
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_TRUE(pulse.output({"pactl", "load-module", "module-sine", "frequency=440"}));
  std::vector<std::string> host_env;
  for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) host_env.push_back(std::string(name) + "=" + v);
  ASSERT_NO_FATAL_FAILURE(connect("1280x720", host_env, kCountAudioBlocks));
  auto decoded = wait_for(*viewer_, "main", "return window.__audioBlocks.loud >= 50 ? window.__audioBlocks : null;", 40);
  EXPECT_TRUE(decoded.contains("ok") && decoded["ok"].is_object())
      << decoded.dump() << viewer_->script("main", "return window.__audioBlocks;").dump() << logs();
}

}  // namespace
