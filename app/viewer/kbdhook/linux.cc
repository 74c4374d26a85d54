#include "app/viewer/kbdhook/linux.h"

#include <linux/input.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "app/viewer/kbdhook/policy.h"
#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/text/text.h"

namespace quillory::kbdhook::linux {
namespace {

constexpr const char kTarget[] = "quillory::kbdhook";
namespace ev = wire::event;
using Clock = quillory_base::rt::Clock;
using TimePoint = Clock::time_point;

// Modifier mask bits.
constexpr std::uint8_t kLeftCtrl = 1, kRightCtrl = 2, kLeftShift = 4, kRightShift = 8, kLeftAlt = 16;

std::uint8_t mask_bit(std::uint16_t code) {
  switch (code) {
    case KEY_LEFTCTRL: return kLeftCtrl;
    case KEY_RIGHTCTRL: return kRightCtrl;
    case KEY_LEFTSHIFT: return kLeftShift;
    case KEY_RIGHTSHIFT: return kRightShift;
    case KEY_LEFTALT: return kLeftAlt;
    default: return 0;
  }
}

bool is_button(std::uint16_t code) { return code >= BTN_LEFT && code <= BTN_MIDDLE; }

}  // namespace

class XkbState {
 public:
  XkbState(xkb_context* ctx, xkb_keymap* map, xkb_state* st) : ctx_(ctx), map_(map), st_(st) {}
  ~XkbState() {
    xkb_state_unref(st_);
    xkb_keymap_unref(map_);
    xkb_context_unref(ctx_);
  }
  xkb_state* state() { return st_; }

 private:
  xkb_context* ctx_;
  xkb_keymap* map_;
  xkb_state* st_;
};

namespace {

void drop_xkb(XkbState* s) { delete s; }
using XkbPtr = std::unique_ptr<XkbState, void (*)(XkbState*)>;

// "setxkbmap -query" output; none when the program cannot be started.
std::optional<std::string> query_layout(const std::string& program) {
  quillory_base::proc::Command cmd(program);
  cmd.arg("-query").stdin_from(quillory_base::proc::Stdio::Null).stdout_to(quillory_base::proc::Stdio::Pipe)
      .stderr_to(quillory_base::proc::Stdio::Null);
  auto child = quillory_base::proc::spawn(cmd);
  if (!child) return std::nullopt;
  std::string out;
  quillory_base::proc::LineReader lines(child->take_stdout());
  while (true) {
    auto line = lines.next_raw_line();
    if (!line || !*line) break;
    out += quillory_base::text::from_utf8_lossy(**line);
    out += '\n';
  }
  (void)child->wait();
  return out;
}

}  // namespace

XkbPtr build_xkb_state(const std::string& program) {
  auto text = query_layout(program);
  if (!text) return XkbPtr(nullptr, drop_xkb);
  std::string layout = "us", variant;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("layout:")) layout = std::string(quillory_base::text::trim(line.substr(7)));
    if (line.starts_with("variant:")) variant = std::string(quillory_base::text::trim(line.substr(8)));
  }
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (ctx == nullptr) return XkbPtr(nullptr, drop_xkb);
  xkb_rule_names names{.rules = "", .model = "", .layout = layout.c_str(), .variant = variant.c_str(), .options = nullptr};
  xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (map == nullptr) {
    xkb_context_unref(ctx);
    return XkbPtr(nullptr, drop_xkb);
  }
  xkb_state* st = xkb_state_new(map);
  if (st == nullptr) {
    xkb_keymap_unref(map);
    xkb_context_unref(ctx);
    return XkbPtr(nullptr, drop_xkb);
  }
  return XkbPtr(new XkbState(ctx, map, st), drop_xkb);
}

char32_t xkb_first_char(XkbState& state, std::uint32_t code) {
  // From the key's symbol rather than xkb_state_key_get_utf8: that one turns
  // Ctrl+letter into a control character, and a letter already typed as text
  // must stay text while Ctrl joins during its repeats.
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.state(), code + 8);
  if (sym == XKB_KEY_NoSymbol) return 0;
  return static_cast<char32_t>(xkb_keysym_to_utf32(sym));
}

void xkb_feed(XkbState& state, std::uint32_t code, bool down) {
  xkb_state_update_key(state.state(), code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
}

bool focused(const Flags& f) { return f.FOCUSED.load() || f.RENDER_FOCUSED.load() || f.KIOSK_SESSION.load(); }
bool capture_active(const Flags& f) { return f.ENGAGED.load() && focused(f) && !f.SUSPENDED.load(); }

std::vector<std::string> Hooks::captured_input_devices() const {
  std::lock_guard lock(devices_mu_);
  return captured_;
}

int Hooks::running_threads() const { return static_cast<int>(threads_.running()); }

namespace {

struct OpenDev {
  std::string path;
  std::string name;
  std::unique_ptr<evdev::Device> dev;
};

// One release to send: the route and the event.
struct Release {
  InputSender route;
  wire::InputEvent event;
};

void send_event(const InputSender& route, wire::InputEvent e) {
  InputSender copy = route;  // try_send needs a mutable handle
  (void)copy.try_send(std::move(e));
}

// The key handling both key sources share: the release chords, the
// modifier mask and the split into text (the layout's character) and key
// codes. Its owner tells it which keys its source holds and how to release
// them on the host.
class KeyTranslator {
 public:
  struct Source {
    std::function<void(std::string_view name)> emit;
    // The keys held on the source now (the key being handled included).
    std::function<std::set<std::uint16_t>()> held;
    // Releases on the host what the source holds.
    std::function<void()> flush;
  };

  // `flags` (its Hooks') outlives it.
  KeyTranslator(Flags& flags, const Clock& clock, Source source, XkbPtr xkb, bool codes_only)
      : flags_(flags), clock_(clock), source_(std::move(source)), xkb_(std::move(xkb)), codes_only_(codes_only) {}

  // Forgets the mask, the text and key memory, and takes a fresh layout state.
  void reset(XkbPtr xkb) {
    text_keys_.clear();
    raw_keys_.clear();
    xkb_ = std::move(xkb);
    mask_ = 0;
  }

  // One key: `value` 1 press, 0 release, 2 repeat; sent only when `grabbed`.
  void key(const InputSender& route, std::uint16_t code, std::int32_t value, bool grabbed) {
    if (const std::uint8_t bit = mask_bit(code)) {
      if (value == 0) {
        mask_ &= static_cast<std::uint8_t>(~bit);
        forward(route, code, value, grabbed);
        return;
      }
      mask_ |= bit;
    }
    if (code == KEY_RIGHTCTRL && value == 1 && focused(flags_)) {
      const TimePoint now = clock_.now();
      if (last_rctrl_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_rctrl_).count() == 0) {
        source_.flush();
        emit("kbd-released");
        flags_.ENGAGED.store(false);
        flags_.MANUAL_DISENGAGE.store(true);
        last_rctrl_.reset();
        return;
      }
      last_rctrl_ = now;
    }
    if (value == 1 && chord_key(code) && focused(flags_)) {
      const ChordMods m = chord_mods();
      if (code == KEY_Q && m.ctrl && m.shift) {
        source_.flush();
        emit("kbd-leave");
        flags_.ENGAGED.store(false);
        return;
      }
      if (code == KEY_Z && m.ctrl && m.alt) {
        source_.flush();
        emit("kbd-released");
        flags_.ENGAGED.store(false);
        flags_.MANUAL_DISENGAGE.store(true);
        return;
      }
      if (code == KEY_F12 && m.ctrl && m.shift) {
        emit("fullscreen-toggle");
        return;
      }
    }
    if (value == 2 && chord_key(code)) {
      const ChordMods m = chord_mods();
      const bool chord_down = code == KEY_Z ? (m.ctrl && m.alt) : (m.ctrl && m.shift);
      if (chord_down) return;
    }
    forward(route, code, value, grabbed);
  }

 private:
  struct ChordMods {
    bool ctrl = false, shift = false, alt = false;
  };

  void emit(std::string_view name) {
    if (source_.emit) source_.emit(name);
  }

  ChordMods chord_mods() {
    const auto held = source_.held();
    return {.ctrl = (mask_ & (kLeftCtrl | kRightCtrl)) != 0 || held.contains(KEY_LEFTCTRL) || held.contains(KEY_RIGHTCTRL),
            .shift = (mask_ & (kLeftShift | kRightShift)) != 0 || held.contains(KEY_LEFTSHIFT) || held.contains(KEY_RIGHTSHIFT),
            .alt = (mask_ & kLeftAlt) != 0 || held.contains(KEY_LEFTALT)};
  }

  bool shortcut_held() {
    const auto held = source_.held();
    for (std::uint16_t k : {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHTMETA})
      if (held.contains(k)) return true;
    return false;
  }

  static bool chord_key(std::uint16_t code) { return code == KEY_Q || code == KEY_Z || code == KEY_F12; }

  void forward(const InputSender& route, std::uint16_t code, std::int32_t value, bool grabbed) {
    // xkbcommon takes presses and releases only: a repeat fed as another
    // press would leave a modifier counted twice and stuck after its release.
    if (xkb_ && value != 2) xkb_feed(*xkb_, code, value != 0);
    if (!grabbed) return;
    if (value == 0) {
      raw_keys_.erase(code);
      const bool was_text = text_keys_.erase(code) > 0;
      if (!was_text) send_event(route, ev::Key{.code = code, .down = false});
      return;
    }
    if (!codes_only_ && (text_keys_.contains(code) || !shortcut_held())) {
      text_path(route, code);
    } else {
      key_path(route, code);
    }
  }

  void text_path(const InputSender& route, std::uint16_t code) {
    const char32_t ch = xkb_ ? xkb_first_char(*xkb_, code) : 0;
    if (quillory_base::text::is_control(ch)) {
      key_path(route, code);
      return;
    }
    if (raw_keys_.erase(code) > 0) send_event(route, ev::Key{.code = code, .down = false});
    text_keys_.insert(code);
    send_event(route, ev::Char{.ch = ch});
  }

  void key_path(const InputSender& route, std::uint16_t code) {
    if (text_keys_.contains(code)) return;
    raw_keys_.insert(code);
    send_event(route, ev::Key{.code = code, .down = true});
  }

  Flags& flags_;
  const Clock& clock_;
  Source source_;
  XkbPtr xkb_;
  const bool codes_only_;
  std::uint8_t mask_ = 0;
  std::set<std::uint32_t> text_keys_;
  std::set<std::uint32_t> raw_keys_;
  std::optional<TimePoint> last_rctrl_;
};

class CaptureThread {
 public:
  // Takes the names of the devices it holds whenever they change.
  using Publish = std::function<void(std::vector<std::string> names)>;

  // `flags` (its Hooks') outlives the thread.
  CaptureThread(Flags& flags, Env env, InputSender tx, std::uint64_t gen, bool mouse, Publish publish)
      : flags_(flags), env_(std::move(env)), default_route_(std::move(tx)), gen_(gen), mouse_(mouse),
        publish_(std::move(publish)), devices_(env_.devices ? *env_.devices : evdev::system_devices()),
        clock_(env_.clock ? *env_.clock : quillory_base::rt::system_clock()),
        keys_(flags_, clock_,
              {.emit = env_.emit,
               .held = [this] { return held_on_devices(); },
               .flush = [this] { flush_held(); }},
              XkbPtr(nullptr, drop_xkb), false) {}

  void run(const std::stop_token& stop) {
    keys_.reset(build_xkb_state(env_.setxkbmap));
    last_status_ = clock_.now();
    while (flags_.GEN.load() == gen_ && !stop.stop_requested()) turn();
    finish();
  }

 private:
  void emit(std::string_view name) {
    if (env_.emit) env_.emit(name);
  }

  static void send(const InputSender& route, wire::InputEvent e) { send_event(route, std::move(e)); }

  void turn() {
    const TimePoint now = clock_.now();
    if (!last_scan_ || now - *last_scan_ >= kScanInterval) {
      scan();
      last_scan_ = now;
    }
    const bool is_focused = focus_step(now);
    grab_step(is_focused);
    const bool grabbed = !released_;
    flags_.GRABBING.store(grabbed && !open_.empty());
    engaged_at_last_turn_ = flags_.ENGAGED.load();
    status(now);
    if (open_.empty()) {
      std::this_thread::sleep_for(kTurnWait);
      return;
    }
    std::vector<pollfd> fds;
    for (const auto& d : open_) fds.push_back({d.dev->poll_fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(kTurnWait.count()));
    if (n <= 0) return;
    bool gone = false;
    for (std::size_t i = 0; i < fds.size() && i < open_.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // Unplugged: it would poll ready on every turn until the next scan.
        gone = true;
        continue;
      }
      if ((fds[i].revents & POLLIN) == 0) continue;
      auto events = open_[i].dev->read();
      if (!events) continue;
      handle_batch(open_[i], *events, grabbed);
    }
    if (gone) drop_hung_up(fds);
  }

  void drop_hung_up(const std::vector<pollfd>& fds) {
    std::vector<OpenDev> kept;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (i < fds.size() && (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        seen_.erase(open_[i].path);  // examined again if its path comes back
        continue;
      }
      kept.push_back(std::move(open_[i]));
    }
    open_ = std::move(kept);
    publish_names();
  }

  void publish_names() {
    std::vector<std::string> names;
    for (const auto& d : open_) names.push_back(d.name);
    publish_(std::move(names));
  }

  // Devices -----------------------------------------------------------------

  void scan() {
    auto entries = devices_.list(env_.dir);
    if (!entries) return;  // a failing listing yields no change
    std::vector<std::string> listed;
    for (const auto& e : *entries)
      if (quillory_base::text::is_valid_utf8(e) && e.starts_with("event")) listed.push_back(env_.dir + "/" + e);
    const std::set<std::string> listed_set(listed.begin(), listed.end());
    bool changed = false;
    const auto before = open_.size();
    std::erase_if(open_, [&](const OpenDev& d) { return !listed_set.contains(d.path); });
    changed |= open_.size() != before;
    std::erase_if(seen_, [&](const std::string& p) { return !listed_set.contains(p); });
    const bool all_seen = std::all_of(listed.begin(), listed.end(), [&](const auto& p) { return seen_.contains(p); });
    if (!all_seen) {
      seen_.insert(listed.begin(), listed.end());
      for (const auto& path : listed) changed |= examine(path);
    }
    if (changed) publish_names();
  }

  bool is_open(const std::string& path) const {
    return std::any_of(open_.begin(), open_.end(), [&](const OpenDev& d) { return d.path == path; });
  }

  // Opens and classifies one path; true when it was taken.
  bool examine(const std::string& path) {
    if (is_open(path)) return false;
    auto dev = devices_.open(path);
    if (!dev) return false;
    evdev::Device& d = **dev;
    if (d.has_key(BTN_SOUTH)) return false;  // a game controller
    const bool keyboard = d.has_key(KEY_A) || d.has_key(KEY_ESC);
    const bool mouse = mouse_ && d.has_rel(REL_X) && d.has_key(BTN_LEFT);
    if (!keyboard && !mouse) return false;
    (void)d.set_nonblocking();
    if (d.grab(true)) {
      seen_.erase(path);  // tried again at the next scan
      return false;
    }
    // A device found while the others are released joins them released:
    // held grabbed, its keys would reach neither the host nor the desktop.
    if (released_) (void)d.grab(false);
    std::string name = d.name();
    if (name.empty()) name = "input";
    open_.push_back({path, std::move(name), std::move(*dev)});
    return true;
  }

  // Focus and grab ------------------------------------------------------------

  bool focus_step(TimePoint now) {
    if (focused(flags_)) {
      unfocused_since_.reset();
      bool was = false;
      if (flags_.KIOSK_SESSION.load() && !flags_.SUSPENDED.load() && !flags_.MANUAL_DISENGAGE.load() &&
          flags_.ENGAGED.compare_exchange_strong(was, true))
        emit("kbd-engaged");
      return true;
    }
    if (!unfocused_since_) {
      unfocused_since_ = now;
    } else if (now - *unfocused_since_ >= kUnfocusGrace) {
      if (flags_.ENGAGED.exchange(false)) emit("kbd-released");
    }
    return false;
  }

  void grab_step(bool is_focused) {
    const bool should_release = flags_.SUSPENDED.load() || !is_focused || !flags_.ENGAGED.load();
    if (!released_ && should_release) {
      for (auto& d : open_) (void)d.dev->grab(false);
      flush_held();
      keys_.reset(build_xkb_state(env_.setxkbmap));
      released_ = true;
    } else if (released_ && !should_release) {
      for (auto& d : open_) (void)d.dev->grab(true);
      released_ = false;
    }
  }

  void status(TimePoint now) {
    if (now - last_status_ < kStatusInterval) return;
    quillory_base::log::get(kTarget)->debug(
        "evdev capture state engaged={} focused={} suspended={} grabbed={} events={} forwarded={}",
        flags_.ENGAGED.load(), focused(flags_), released_, open_.size(), events_, motions_);
    events_ = motions_ = 0;
    last_status_ = now;
  }

  // Routing and releases --------------------------------------------------------

  InputSender route_of(const std::string& name) const {
    const std::size_t panes = env_.pane_count ? env_.pane_count() : 1;
    if (panes >= 2 && env_.play_sender && env_.kbm_lock_owner) {
      if (auto owner = env_.kbm_lock_owner(name))
        if (auto tx = env_.play_sender(*owner)) return *tx;
    }
    return default_route_;
  }

  std::vector<Release> collect_releases() {
    std::vector<Release> keys, buttons;
    for (auto& d : open_) {
      auto pressed = d.dev->pressed_keys();
      if (!pressed) continue;
      const InputSender route = route_of(d.name);
      for (std::uint16_t code : *pressed)
        if (!is_button(code)) keys.push_back({route, ev::Key{.code = code, .down = false}});
    }
    for (std::uint8_t b : held_buttons_) {
      InputSender route = default_route_;
      for (auto& d : open_) {
        auto pressed = d.dev->pressed_keys();
        if (pressed && std::find(pressed->begin(), pressed->end(), BTN_LEFT + b) != pressed->end()) {
          route = route_of(d.name);
          break;
        }
      }
      buttons.push_back({route, ev::PointerButton{.button = b, .down = false}});
    }
    held_buttons_.clear();
    keys.insert(keys.end(), buttons.begin(), buttons.end());
    return keys;
  }

  void flush_held() {
    for (auto& r : collect_releases()) send(r.route, std::move(r.event));
  }

  void finish() {
    std::vector<Release> releases;
    if (engaged_at_last_turn_ && !released_) releases = collect_releases();
    for (auto& d : open_) (void)d.dev->grab(false);
    open_.clear();  // closing also ends a grab
    if (flags_.GEN.load() != gen_) flags_.GRABBING.store(false);
    for (auto& r : releases) send(r.route, std::move(r.event));
  }

  // Events ------------------------------------------------------------------------

  void handle_batch(OpenDev& d, const std::vector<evdev::Event>& events, bool grabbed) {
    const InputSender route = route_of(d.name);
    double dx = 0, dy = 0;
    for (const auto& e : events) {
      ++events_;
      if (e.type == EV_REL) {
        if (!grabbed) continue;
        if (e.code == REL_X) dx += e.value;
        if (e.code == REL_Y) dy += e.value;
        if (e.code == REL_HWHEEL) send(route, ev::Scroll{.dx = e.value * 100.0, .dy = 0});
        if (e.code == REL_WHEEL) send(route, ev::Scroll{.dx = 0, .dy = e.value * -100.0});
      } else if (e.type == EV_KEY) {
        handle_key(route, e.code, e.value, grabbed);
      }
    }
    if (dx != 0 || dy != 0) {
      ++motions_;
      send(route, ev::PointerRelative{.dx = dx, .dy = dy});
    }
  }

  std::set<std::uint16_t> held_on_devices() {
    std::set<std::uint16_t> out;
    for (auto& d : open_)
      if (auto keys = d.dev->pressed_keys()) out.insert(keys->begin(), keys->end());
    return out;
  }

  void handle_key(const InputSender& route, std::uint16_t code, std::int32_t value, bool grabbed) {
    if (!is_button(code)) {
      keys_.key(route, code, value, grabbed);
      return;
    }
    if (!grabbed || value == 2) return;
    const auto button = static_cast<std::uint8_t>(code - BTN_LEFT);
    if (value == 1) {
      held_buttons_.insert(button);
    } else {
      held_buttons_.erase(button);
    }
    send(route, ev::PointerButton{.button = button, .down = value == 1});
  }

  Flags& flags_;
  Env env_;
  InputSender default_route_;
  const std::uint64_t gen_;
  const bool mouse_;
  const Publish publish_;
  evdev::Devices& devices_;
  const Clock& clock_;
  std::vector<OpenDev> open_;
  std::set<std::string> seen_;
  bool released_ = false;
  bool engaged_at_last_turn_ = false;
  std::set<std::uint8_t> held_buttons_;
  KeyTranslator keys_;
  std::optional<TimePoint> unfocused_since_;
  std::optional<TimePoint> last_scan_;
  TimePoint last_status_{};
  std::uint64_t events_ = 0;
  std::uint64_t motions_ = 0;
};

}  // namespace

// Keys that reach the app's windows while the capture is armed: one state
// per arming, guarded by window_mu_. Its chords' events are emitted after
// window_mu_ is let go.
struct Hooks::WindowKeys {
  WindowKeys(Flags& flags, const Env& env, InputSender tx, std::uint64_t gen)
      : gen(gen), route(std::move(tx)), emit(env.emit), setxkbmap(env.setxkbmap),
        keys(flags, env.clock ? *env.clock : quillory_base::rt::system_clock(),
             {.emit = [this](std::string_view name) { pending.emplace_back(name); },
              .held = [this] { return held; },
              .flush = [this] { release(); }},
             XkbPtr(nullptr, drop_xkb), env.keys_as_codes) {}

  // Releases on the host what is held through the window.
  void release() {
    for (std::uint16_t code : held) send_event(route, ev::Key{.code = code, .down = false});
    held.clear();
  }

  const std::uint64_t gen;
  const InputSender route;
  const std::function<void(std::string_view name)> emit;
  const std::string setxkbmap;
  std::set<std::uint16_t> held;
  std::vector<std::string> pending;
  bool layout = false;  // the layout state is built (at the first key)
  KeyTranslator keys;
};

Hooks::Hooks() = default;

Hooks::~Hooks() = default;

void Hooks::replace_window_keys(std::unique_ptr<WindowKeys> next) {
  std::lock_guard lock(window_mu_);
  if (window_keys_) window_keys_->release();
  window_keys_ = std::move(next);
}

bool Hooks::window_key(std::uint64_t gen, std::uint16_t code, bool down) {
  std::vector<std::string> events;
  std::function<void(std::string_view)> emit;
  {
    std::lock_guard lock(window_mu_);
    WindowKeys* w = window_keys_.get();
    if (w == nullptr || w->gen != gen || flags_->GEN.load() != gen) return false;
    const bool holding = w->held.contains(code);
    const bool taking = !flags_->SUSPENDED.load() && !flags_->GRABBING.load() && !flags_->MANUAL_DISENGAGE.load();
    // A key let go after the capture stopped taking keys is still the host's to release.
    if (!taking && (down || !holding)) return false;
    if (!w->layout) {
      w->keys.reset(build_xkb_state(w->setxkbmap));
      w->layout = true;
    }
    if (down) {
      w->held.insert(code);
    } else {
      w->held.erase(code);
    }
    w->keys.key(w->route, code, down ? (holding ? 2 : 1) : 0, true);
    events = std::exchange(w->pending, {});
    emit = w->emit;
  }
  if (emit)
    for (const auto& name : events) emit(name);
  return true;
}

void Hooks::release_window_keys() {
  std::lock_guard lock(window_mu_);
  if (!window_keys_) return;
  window_keys_->release();
  window_keys_->keys.reset(XkbPtr(nullptr, drop_xkb));
  window_keys_->layout = false;
}

void Hooks::enable(Env env, InputSender tx, bool mouse, std::uint64_t play_id, bool suspended) {
  const std::uint64_t gen = flags_->GEN.fetch_add(1) + 1;
  flags_->RUNNING.store(true);
  flags_->SUSPENDED.store(suspended);
  flags_->RENDER_FOCUSED.store(false);
  const bool kiosk = flags_->KIOSK_ENGAGE.load();
  flags_->KIOSK_SESSION.store(kiosk);
  bool same = false, engaged = false;
  {
    std::lock_guard lock(engagement_mu_);
    same = engagement_.same_as_before(play_id);
    engaged = engagement_.arm(play_id, kiosk);
  }
  flags_->ENGAGED.store(engaged);
  flags_->MANUAL_DISENGAGE.store(false);
  quillory_base::log::get(kTarget)->info("evdev capture armed gen={} kiosk={} same_session={} engaged={}", gen, kiosk,
                                         same, engaged);
  if (kiosk && env.emit) env.emit("kbd-engaged");
  replace_window_keys(std::make_unique<WindowKeys>(*flags_, env, tx, gen));
  auto thread = std::make_shared<CaptureThread>(*flags_, std::move(env), std::move(tx), gen, mouse,
                                                [this](std::vector<std::string> names) {
                                                  std::lock_guard lock(devices_mu_);
                                                  captured_ = std::move(names);
                                                });
  // It ends by itself once GEN moves on (disable or a new arming), or on stop().
  threads_.start("kbd-capture", [t = std::move(thread)](std::stop_token stop) mutable {
    t->run(stop);
    t.reset();  // the capture's handles go before it counts as ended
  });
}

void Hooks::stop() {
  (void)disable();
  threads_.stop_and_join();
}

bool Hooks::disable() {
  flags_->GEN.fetch_add(1);
  flags_->RUNNING.store(false);
  replace_window_keys(nullptr);
  flags_->SUSPENDED.store(false);
  {
    std::lock_guard lock(engagement_mu_);
    engagement_.disarm(flags_->ENGAGED.load());
  }
  flags_->ENGAGED.store(false);
  return flags_->RENDER_FOCUSED.exchange(false);
}

void Hooks::engage(const Env& env) {
  flags_->MANUAL_DISENGAGE.store(false);
  if (flags_->RUNNING.load() && !flags_->ENGAGED.exchange(true) && env.emit) env.emit("kbd-engaged");
}

void Hooks::engage_render(const Env& env) {
  flags_->RENDER_FOCUSED.store(true);
  engage(env);
}

}  // namespace quillory::kbdhook::linux
