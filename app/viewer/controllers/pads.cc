#include "app/viewer/controllers/pads.h"

#include <SDL.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/text/text.h"

namespace quillory::controllers {

using types::GamepadKind;
using types::GamepadState;

namespace {

// The log target keeps the name its lines have always carried.
constexpr const char kTarget[] = "quillory::controllers";

}  // namespace

std::optional<int> battery_percent(int level) {
  switch (level) {
    case SDL_JOYSTICK_POWER_EMPTY: return 5;
    case SDL_JOYSTICK_POWER_LOW: return 20;
    case SDL_JOYSTICK_POWER_MEDIUM: return 70;
    case SDL_JOYSTICK_POWER_FULL: return 100;
    default: return std::nullopt;  // wired, unknown
  }
}

bool PadWake::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || closed_; });
  if (pending_) {
    pending_ = false;
    return true;
  }
  return false;
}

bool PadWake::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return pending_ || closed_; });
  if (pending_) {
    pending_ = false;
    return true;
  }
  return false;
}

bool PadWake::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void PadWake::wake() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

void PadWake::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

uint16_t scaled_strength(uint8_t strength, int level) {
  const int64_t f = int64_t{std::clamp(level, 0, 3)} * 256;
  return static_cast<uint16_t>(int64_t{strength} * f / 3);
}

bool RumbleQueue::try_push(RumbleCmd cmd) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(cmd));
  return true;
}

std::vector<RumbleCmd> RumbleQueue::drain() {
  std::lock_guard lock(mu_);
  std::vector<RumbleCmd> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

void RumbleQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool PadStates::update(std::uint32_t instance, const GamepadState& state, std::optional<int> battery) {
  auto it = saved_.find(instance);
  if (it != saved_.end() && it->second.state == state && it->second.battery == battery) return false;
  saved_[instance] = Saved{state, battery};
  return true;
}

void PadStates::keep_only(const std::set<std::uint32_t>& open) {
  std::erase_if(saved_, [&](const auto& e) { return !open.contains(e.first); });
}

const GamepadState* PadStates::state(std::uint32_t instance) const {
  auto it = saved_.find(instance);
  return it == saved_.end() ? nullptr : &it->second.state;
}

std::optional<int> PadStates::battery(std::uint32_t instance) const {
  auto it = saved_.find(instance);
  return it == saved_.end() ? std::nullopt : it->second.battery;
}

namespace {

// What a device-node change must be to count: a node made, removed, renamed
// in or out, or its permissions changed (udev sets them after the kernel has
// made the node).
constexpr std::uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM;
constexpr const char kInputDirName[] = "input";

bool is_input_node(std::string_view name) { return name.starts_with("event") || name.starts_with("js"); }
bool is_hidraw_node(std::string_view name) { return name.starts_with("hidraw"); }

}  // namespace

DeviceWatch::DeviceWatch(const std::filesystem::path& dev)
    : input_dir_(dev / kInputDirName), notify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!notify_) return;
  dev_watch_ = ::inotify_add_watch(notify_.get(), dev.c_str(), kNodeEvents | IN_ONLYDIR);
  watch_input_dir();
}

bool DeviceWatch::ok() const { return notify_ && dev_watch_ >= 0; }

void DeviceWatch::wake() { wake_.wake(); }

void DeviceWatch::watch_input_dir() {
  if (input_watch_ >= 0 || !notify_) return;
  input_watch_ = ::inotify_add_watch(notify_.get(), input_dir_.c_str(), kNodeEvents | IN_ONLYDIR);
}

bool DeviceWatch::read_news() {
  bool news = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(notify_.get(), buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if (ev->mask & IN_Q_OVERFLOW) {
        news = true;
      } else if (ev->wd == input_watch_) {
        if (ev->mask & IN_IGNORED) input_watch_ = -1;  // the folder went away
        news |= is_input_node(name);
      } else if (ev->wd == dev_watch_) {
        if (name == kInputDirName) {
          watch_input_dir();
          news = true;
        }
        news |= is_hidraw_node(name);
      }
    }
  }
  return news;
}

bool DeviceWatch::take_news() { return notify_ && read_news(); }

DeviceWatch::Woken DeviceWatch::wait() {
  using Woke = quillory_base::proc::WakeFd::Woke;
  for (;;) {
    // A wake that comes along with news ends the next wait.
    if (wake_.wait(notify_.get(), -1) != Woke::Ready) return Woken::Request;
    if (read_news()) return Woken::Device;
  }
}

GamepadKind kind_of_guid(const std::array<std::uint8_t, 16>& guid) {
  const std::uint16_t vendor = static_cast<std::uint16_t>(guid[4] | (guid[5] << 8));
  const std::uint16_t product = static_cast<std::uint16_t>(guid[8] | (guid[9] << 8));
  if (vendor == 0) return product == 0 ? GamepadKind::Unknown : GamepadKind::Standard;
  if (vendor == 0x045e) return GamepadKind::Xbox;
  if (vendor != 0x054c) return GamepadKind::Standard;
  switch (product) {
    case 0x0268: return GamepadKind::Ds3;
    case 0x05c4:
    case 0x09cc:
    case 0x0ba0: return GamepadKind::Ds4;
    case 0x0ce6:
    case 0x0df2: return GamepadKind::Ds5;
    default: return GamepadKind::Standard;
  }
}

std::string guid_key(const std::array<std::uint8_t, 16>& guid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : guid) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

namespace {

std::array<std::uint8_t, 16> guid_bytes(SDL_JoystickGUID guid) {
  std::array<std::uint8_t, 16> out{};
  std::copy(std::begin(guid.data), std::end(guid.data), out.begin());
  return out;
}

}  // namespace

std::string_view kind_label(GamepadKind kind) {
  switch (kind) {
    case GamepadKind::Ds3: return "DualShock 3";
    case GamepadKind::Ds4: return "DualShock 4";
    case GamepadKind::Ds5: return "DualSense";
    case GamepadKind::Xbox: return "Xbox";
    case GamepadKind::Standard: return "Standard Gamepad";
    case GamepadKind::Unknown: break;
  }
  return "Unknown";
}

void Locks::set_disabled(std::set<std::string> uuids) {
  std::lock_guard lock(disabled_mu_);
  disabled_ = std::move(uuids);
}

bool Locks::disabled(const std::string& uuid) const {
  std::lock_guard lock(disabled_mu_);
  return disabled_.contains(uuid);
}

void Locks::set_rumble_levels(std::map<std::string, std::uint8_t> levels) {
  std::lock_guard lock(levels_mu_);
  levels_ = std::move(levels);
}

std::uint8_t Locks::rumble_level_of(const std::string& uuid) const {
  std::lock_guard lock(levels_mu_);
  auto it = levels_.find(uuid);
  return it == levels_.end() ? 2 : it->second;
}

void Locks::Table::set(const std::string& key, std::uint64_t play_id) {
  std::lock_guard lock(mu);
  owners[key] = play_id;
}

void Locks::Table::release(const std::string& key, std::uint64_t play_id) {
  std::lock_guard lock(mu);
  auto it = owners.find(key);
  if (it != owners.end() && it->second == play_id) owners.erase(it);
}

std::optional<std::uint64_t> Locks::Table::owner(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = owners.find(key);
  return it == owners.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void Locks::Table::clear(std::uint64_t play_id) {
  std::lock_guard lock(mu);
  std::erase_if(owners, [&](const auto& e) { return e.second == play_id; });
}

void Locks::set_controller(const std::string& uuid, std::uint64_t play_id) { controllers_.set(uuid, play_id); }
void Locks::release_controller(const std::string& uuid, std::uint64_t play_id) { controllers_.release(uuid, play_id); }
std::optional<std::uint64_t> Locks::controller_owner(const std::string& uuid) const { return controllers_.owner(uuid); }
void Locks::set_kbm(const std::string& dev_key, std::uint64_t play_id) { kbm_.set(dev_key, play_id); }
void Locks::release_kbm(const std::string& dev_key, std::uint64_t play_id) { kbm_.release(dev_key, play_id); }
std::optional<std::uint64_t> Locks::kbm_owner(const std::string& dev_key) const { return kbm_.owner(dev_key); }
void Locks::clear(std::uint64_t play_id) {
  controllers_.clear(play_id);
  kbm_.clear(play_id);
}

namespace {

GamepadState read_state(SDL_GameController* gc) {
  // Bit i of `buttons` is the i-th of these.
  static constexpr SDL_GameControllerButton kButtons[] = {
      SDL_CONTROLLER_BUTTON_A,           SDL_CONTROLLER_BUTTON_B,          SDL_CONTROLLER_BUTTON_X,
      SDL_CONTROLLER_BUTTON_Y,           SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
      SDL_CONTROLLER_BUTTON_BACK,        SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_GUIDE,
      SDL_CONTROLLER_BUTTON_LEFTSTICK,   SDL_CONTROLLER_BUTTON_RIGHTSTICK, SDL_CONTROLLER_BUTTON_DPAD_UP,
      SDL_CONTROLLER_BUTTON_DPAD_DOWN,   SDL_CONTROLLER_BUTTON_DPAD_LEFT,  SDL_CONTROLLER_BUTTON_DPAD_RIGHT};
  GamepadState s;
  for (std::size_t i = 0; i < std::size(kButtons); ++i)
    if (SDL_GameControllerGetButton(gc, kButtons[i]) != 0) s.buttons |= 1u << i;
  s.left_x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
  s.left_y = types::vertical_from_sdl(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY));
  s.right_x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX);
  s.right_y = types::vertical_from_sdl(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY));
  s.left_trigger = types::trigger_from_sdl(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  s.right_trigger = types::trigger_from_sdl(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  return s;
}

// SDL's game controllers now: instance id to device index; none when SDL cannot list them.
std::optional<std::map<std::uint32_t, int>> present_pads() {
  const int n = SDL_NumJoysticks();
  if (n < 0) return std::nullopt;
  std::map<std::uint32_t, int> out;
  for (int i = 0; i < n; ++i) {
    if (SDL_IsGameController(i) != SDL_TRUE) continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    if (id >= 0) out.emplace(static_cast<std::uint32_t>(id), i);
  }
  return out;
}

}  // namespace

struct SdlPads::Impl {
  std::mutex list_mu;  // guards pads; never held with subscribers_mu
  std::vector<PadView> pads;
  std::mutex subscribers_mu;  // guards subscribers, probes
  std::vector<std::weak_ptr<PadWake>> subscribers;
  std::list<RumbleProbe> probes;  // never shrinks: SDL holds pointers to the entries

  RumbleQueue rumble{kRumbleQueueCapacity};
  // The SDL user event that wakes the controller thread for queued rumble; 0 until SDL is up.
  std::atomic<uint32_t> rumble_event{0};
  // What the controller thread sleeps on while no pad is open. Made before
  // SDL comes up, so no device can arrive between SDL's first look and the
  // watch.
  DeviceWatch watch;
  const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock();

  // The controller thread: it brings SDL up, pumps its events and shuts it
  // down. SdlPads::stop() (also its destructor) stops and joins it before
  // the members above go; the members below are its own.
  quillory_base::rt::Thread thread;

  // Controller thread only.
  struct OpenPad {
    std::string uuid;
    std::string name;
    SDL_GameController* gc = nullptr;
    GamepadKind kind = GamepadKind::Unknown;
  };
  std::map<std::uint32_t, OpenPad> open;
  PadStates states;

  void refresh() {
    auto log = quillory_base::log::get(kTarget);
    auto open_one = [&](std::uint32_t instance, int index) -> std::optional<OpenPad> {
      SDL_GameController* gc = SDL_GameControllerOpen(index);
      if (gc == nullptr) return std::nullopt;
      const auto guid = guid_bytes(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(gc)));
      const char* name = SDL_GameControllerName(gc);
      OpenPad pad{.uuid = guid_key(guid),
                  .name = name ? quillory_base::text::from_utf8_lossy(name) : std::string(),
                  .gc = gc,
                  .kind = kind_of_guid(guid)};
      log->info("controllers: SDL opened pad instance={} uuid={} kind={} name={}", instance, pad.uuid,
                types::to_string(pad.kind), pad.name);
      return pad;
    };
    auto close_one = [&](std::uint32_t instance, OpenPad& pad) {
      log->info("controllers: SDL pad removed instance={} name={}", instance, pad.name);
      SDL_GameControllerClose(pad.gc);
    };
    refresh_pads(open, present_pads(), open_one, close_one);
    std::set<std::uint32_t> ids;
    for (const auto& [id, pad] : open) ids.insert(id);
    states.keep_only(ids);
  }

  // Reads every open pad; true when a state or battery changed.
  bool read_all() {
    bool changed = false;
    for (const auto& [id, pad] : open) {
      SDL_Joystick* js = SDL_GameControllerGetJoystick(pad.gc);
      changed |= states.update(id, read_state(pad.gc), battery_percent(SDL_JoystickCurrentPowerLevel(js)));
    }
    return changed;
  }

  std::vector<PadView> sorted_views() const {
    std::vector<PadView> views;
    for (const auto& [id, pad] : open) {
      const GamepadState* s = states.state(id);
      views.push_back({.uuid = pad.uuid, .name = pad.name, .state = s ? *s : GamepadState{},
                       .battery = states.battery(id), .kind = pad.kind, .instance = id});
    }
    std::sort(views.begin(), views.end(),
              [](const PadView& a, const PadView& b) { return std::tie(a.uuid, a.instance) < std::tie(b.uuid, b.instance); });
    return views;
  }

  void publish() {
    auto views = sorted_views();
    {
      std::lock_guard lock(list_mu);
      pads = std::move(views);
    }
    ping();
  }

  void ping() {
    std::vector<std::shared_ptr<PadWake>> wake;
    {
      std::lock_guard lock(subscribers_mu);
      std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
      for (auto& w : subscribers)
        if (auto s = w.lock()) wake.push_back(s);
    }
    for (auto& s : wake) s->wake();
  }

  void apply_rumble(const RumbleCmd& cmd) {
    const OpenPad* pad = nullptr;
    std::size_t slot = cmd.slot;
    if (cmd.uuid) {
      for (const auto& [id, p] : open)
        if (p.uuid == *cmd.uuid) {
          pad = &p;
          break;
        }
    }
    if (pad == nullptr) {
      auto views = sorted_views();
      if (slot >= views.size()) {
        quillory_base::log::get(kTarget)->debug("rumble: no SDL pad for slot slot={} guid={} pads={}", slot,
                                                cmd.uuid.value_or(""), open.size());
        return;
      }
      pad = &open.at(views[slot].instance);
    }
    if (cmd.settings != nullptr && cmd.settings->disabled(pad->uuid)) return;
    const std::uint8_t level = cmd.settings != nullptr ? cmd.settings->rumble_level_of(pad->uuid) : 2;
    const bool ok = SDL_GameControllerRumble(pad->gc, scaled_strength(cmd.low, level), scaled_strength(cmd.high, level),
                                             cmd.duration_ms.value_or(kDefaultRumbleMs)) == 0;
    quillory_base::log::get(kTarget)->debug("rumble: SDL_RumbleGamepad slot={} name={} large={} small={} lvl={} ok={}",
                                            slot, pad->name, cmd.low, cmd.high, level, ok);
  }

  // One pass: SDL's events (waiting up to `wait` for the first one), a
  // refresh when a pad came, went or was remapped (or `refresh_anyway`),
  // every open pad read, the list published when it changed, and the queued
  // rumble played.
  void pass(std::chrono::milliseconds wait, bool refresh_anyway) {
    bool devices = refresh_anyway;
    SDL_Event e;
    int got = wait.count() > 0 ? SDL_WaitEventTimeout(&e, static_cast<int>(wait.count())) : SDL_PollEvent(&e);
    while (got == 1) {
      if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED ||
          e.type == SDL_CONTROLLERDEVICEREMAPPED)
        devices = true;
      got = SDL_PollEvent(&e);
    }
    bool changed = false;
    if (devices) {
      refresh();
      changed = true;
    }
    changed |= read_all();
    if (changed) publish();
    for (const RumbleCmd& cmd : rumble.drain()) apply_rumble(cmd);
  }

  // With no pad open and no device news for kDeviceSettle, sleeps until a
  // device node changes or another thread asks for something; true when it
  // slept (the next pass then need not wait). SDL2 without a video subsystem
  // waits for events by polling every millisecond, so its wait is for open
  // pads only. `settled_at` is when the last device news is settled.
  bool sleep_while_idle(quillory_base::rt::Clock::time_point& settled_at) {
    if (!open.empty() || !watch.ok()) return false;
    if (watch.take_news()) settled_at = clock.now() + kDeviceSettle;
    if (clock.now() < settled_at) return false;
    if (watch.wait() == DeviceWatch::Woken::Device) settled_at = clock.now() + kDeviceSettle;
    return true;
  }

  // Until `stop` is requested; a stop ends a sleep at once, and the pass
  // wait bounds how long it takes otherwise.
  void run(const std::stop_token& stop) {
    std::stop_callback wake_on_stop(stop, [this] { watch.wake(); });
    if (!watch.ok()) {
      quillory_base::log::get(kTarget)->info("controllers: no device notifications; passing at the input rate");
    }
    quillory_base::rt::Clock::time_point settled_at{};
    pass(kPassWait, true);
    while (!stop.stop_requested()) {
      const bool slept = sleep_while_idle(settled_at);
      if (stop.stop_requested()) break;
      pass(slept ? std::chrono::milliseconds(0) : kPassWait, false);
    }
    rumble.close();
    for (auto& [id, p] : open) SDL_GameControllerClose(p.gc);
    open.clear();
    std::vector<std::shared_ptr<PadWake>> subs;
    {
      std::lock_guard lock(subscribers_mu);
      for (auto& w : subscribers)
        if (auto s = w.lock()) subs.push_back(s);
    }
    for (auto& w : subs) w->close();  // watchers end: no change comes any more
    SDL_Quit();
  }
};

namespace {

// Whether a controller thread runs SDL now. SDL2's SDL_Init and SDL_Quit, its
// event queue and its device list belong to the process: a second controller
// thread would quit the first one's SDL and take its device events, so at
// most one runs at a time (see SdlPads::start()). Only a check: the service
// itself is its owner's.
std::atomic<bool> sdl_thread_runs{false};

void set_hints() {
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS4, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5, "1");
  // SDL2 drives the Sony pads' motors over HIDAPI only when asked to.
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS4_RUMBLE, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1");
  // Buttons by position (south, east, …), never swapped to the printed labels.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  // The app's windows are not SDL's: without this no pad events arrive.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
}

}  // namespace

SdlPads::SdlPads(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SdlPads::~SdlPads() { stop(); }

std::unique_ptr<SdlPads> SdlPads::start() {
  if (sdl_thread_runs.exchange(true)) {
    quillory_base::log::get(kTarget)->error("controllers: another SDL controller thread runs; this one does not start");
    return nullptr;
  }
  auto started = std::make_shared<std::promise<bool>>();
  auto ready = started->get_future();
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  // SDL is brought up on the thread that then pumps its events.
  try {
    raw->thread = quillory_base::rt::Thread("sdl-pads", [raw, started](std::stop_token stop) {
      struct Ends {
        ~Ends() { sdl_thread_runs.store(false); }
      } ends;
      set_hints();
      if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        quillory_base::log::get(kTarget)->warn("controllers: SDL failed to start e={}", SDL_GetError());
        started->set_value(false);
        return;
      }
      raw->rumble_event = SDL_RegisterEvents(1);
      started->set_value(true);
      quillory_base::log::get(kTarget)->info("controllers: SDL gamepad subsystem up (event-driven input + rumble)");
      raw->run(stop);
    });
  } catch (const std::system_error&) {
    sdl_thread_runs.store(false);
    return nullptr;
  }
  bool up = false;
  if (ready.wait_for(kStartLimit) == std::future_status::ready) {
    try {
      up = ready.get();
    } catch (const std::future_error&) {  // the thread ended without a report
    }
  }
  if (!up) {
    quillory_base::log::get(kTarget)->warn("controllers: SDL gamepad subsystem unavailable \u2014 no input/rumble");
    // A late start keeps running unseen: SDL_Init cannot be interrupted, and
    // joining its thread would wait for it, so the thread with what it reads
    // is left to the process (and holds SDL, so no other thread starts).
    static_cast<void>(impl.release());
    return nullptr;
  }
  return std::unique_ptr<SdlPads>(new SdlPads(std::move(impl)));
}

void SdlPads::stop() {
  impl_->thread.request_stop();
  impl_->thread.join();
}

PadService::PadService() = default;

PadService::~PadService() { stop(); }

SdlPads* PadService::get() {
  std::call_once(started_, [this] { pads_ = SdlPads::start(); });
  return pads_.get();
}

void PadService::stop() {
  std::call_once(started_, [] {});
  if (pads_) pads_->stop();
}

std::vector<PadView> SdlPads::snapshot() {
  std::lock_guard lock(impl_->list_mu);
  return impl_->pads;
}

std::shared_ptr<PadWake> SdlPads::subscribe() {
  auto s = std::make_shared<PadWake>();
  s->wake();
  std::lock_guard lock(impl_->subscribers_mu);
  impl_->subscribers.push_back(s);
  return s;
}

bool SdlPads::send_rumble(RumbleCmd cmd) {
  if (!impl_->rumble.try_push(std::move(cmd))) return false;
  const uint32_t type = impl_->rumble_event;
  if (type != 0 && type != static_cast<uint32_t>(-1)) {
    // Without the wake-up the request waits for the end of the pass; a full
    // SDL event queue only delays it.
    SDL_Event wake{};
    wake.type = type;
    SDL_PushEvent(&wake);
  }
  impl_->watch.wake();  // a thread asleep without pads passes once for it
  return true;
}

namespace {

int SDLCALL virtual_rumble(void* userdata, Uint16 low, Uint16 high) {
  auto* probe = static_cast<SdlPads::RumbleProbe*>(userdata);
  if (*probe) (*probe)(low, high);
  return 0;
}

}  // namespace

std::optional<SdlPads::VirtualPad> SdlPads::attach_virtual_pad(RumbleProbe on_rumble, const VirtualSpec& spec) {
  SdlPads::RumbleProbe* probe;
  {
    std::lock_guard lock(impl_->subscribers_mu);
    probe = &impl_->probes.emplace_back(std::move(on_rumble));
  }
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;      // two sticks, two triggers
  desc.nbuttons = 15;  // the standard pad's buttons
  desc.vendor_id = spec.vendor;
  desc.product_id = spec.product;
  desc.name = spec.name.c_str();
  desc.userdata = probe;
  desc.Rumble = virtual_rumble;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) return std::nullopt;
  impl_->watch.wake();  // SDL has queued the pad's arrival; the thread may be asleep
  return VirtualPad{.device_index = index,
                    .instance = static_cast<std::uint32_t>(SDL_JoystickGetDeviceInstanceID(index)),
                    .uuid = guid_key(guid_bytes(SDL_JoystickGetDeviceGUID(index)))};
}

bool SdlPads::detach_virtual_pad(std::uint32_t instance) {
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == static_cast<SDL_JoystickID>(instance)) {
      const bool detached = SDL_JoystickDetachVirtual(i) == 0;
      impl_->watch.wake();
      return detached;
    }
  return false;
}

bool SdlPads::set_virtual_axis(std::uint32_t instance, int axis, std::int16_t value) {
  SDL_Joystick* js = SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(instance));
  return js != nullptr && SDL_JoystickSetVirtualAxis(js, axis, value) == 0;
}

bool SdlPads::set_virtual_button(std::uint32_t instance, int button, bool down) {
  SDL_Joystick* js = SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(instance));
  return js != nullptr && SDL_JoystickSetVirtualButton(js, button, down ? SDL_PRESSED : SDL_RELEASED) == 0;
}

void test_controller_rumble(PadService& service, const Locks& settings, const std::string& uuid) {
  // A test buzz is short so the user can tell it from a game's rumble.
  constexpr uint32_t kTestRumbleMs = 500;
  if (SdlPads* pads = service.get())
    pads->send_rumble({.uuid = uuid, .duration_ms = kTestRumbleMs, .low = 255, .high = 255, .settings = &settings});
}

std::vector<PadView> PadWatcher::on_wake(const std::vector<PadView>& snapshot) {
  std::vector<PadView> fresh;
  if (!first_) {
    for (const auto& p : snapshot)
      if (!known_.contains(p.instance)) fresh.push_back(p);
  }
  known_.clear();
  for (const auto& p : snapshot) known_.insert(p.instance);
  first_ = false;
  return fresh;
}

int rumble_level(std::string_view word) {
  if (word == "off") return 0;
  if (word == "weak") return 1;
  if (word == "strong") return 3;
  return 2;
}

std::string connected_payload(const PadView& pad) {
  nlohmann::ordered_json j;
  j["name"] = pad.name;
  j["battery"] = pad.battery ? nlohmann::ordered_json(*pad.battery) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

quillory_base::rt::Thread start_pad_watcher(PadService& service,
                                            std::function<void(const std::string& payload)> announce) {
  return quillory_base::rt::Thread("pad-watch", [&service, announce = std::move(announce)](std::stop_token stop) {
    SdlPads* pads = service.get();
    if (pads == nullptr) return;
    auto wake = pads->subscribe();
    std::stop_callback on_stop(stop, [&wake] { wake->close(); });
    PadWatcher watcher;
    while (wake->wait() && !stop.stop_requested()) {
      for (const auto& pad : watcher.on_wake(pads->snapshot())) announce(connected_payload(pad));
    }
  });
}

}  // namespace quillory::controllers
