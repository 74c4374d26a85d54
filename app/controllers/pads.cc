#include "app/controllers/pads.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/thread.h"

namespace quillory::controllers {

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
  const int64_t scaled = int64_t{strength} * std::max(level, 0) * 256 / 3;
  return static_cast<uint16_t>(std::min<int64_t>(scaled, 0xFFFF));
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

namespace {

std::string pad_uuid(SDL_JoystickGUID guid, SDL_JoystickID id) {
  char text[64];
  SDL_JoystickGetGUIDString(guid, text, sizeof text);
  return std::string(text) + "-" + std::to_string(id);
}

std::string kind_of(SDL_GameControllerType t) {
  switch (t) {
    case SDL_CONTROLLER_TYPE_PS3: return "Ds3";
    case SDL_CONTROLLER_TYPE_PS4: return "Ds4";
    case SDL_CONTROLLER_TYPE_PS5: return "Ds5";
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox";
    case SDL_CONTROLLER_TYPE_UNKNOWN: return "Unknown";
    default: return "Standard";
  }
}

struct PadSettings {
  std::mutex mu;  // guards both members
  std::map<std::string, int> levels;
  std::set<std::string> disabled;
};

PadSettings& settings() {
  static PadSettings* s = new PadSettings();  // process-wide
  return *s;
}

}  // namespace

std::string_view kind_label(std::string_view kind) {
  if (kind == "Ds3") return "DualShock 3";
  if (kind == "Ds4") return "DualShock 4";
  if (kind == "Ds5") return "DualSense";
  if (kind == "Xbox") return "Xbox";
  if (kind == "Standard") return "Standard Gamepad";
  return "Unknown";
}

void set_rumble_levels(std::map<std::string, int> levels) {
  std::lock_guard lock(settings().mu);
  settings().levels = std::move(levels);
}

void set_disabled_pads(std::set<std::string> uuids) {
  std::lock_guard lock(settings().mu);
  settings().disabled = std::move(uuids);
}

int rumble_level_of(const std::string& uuid) {
  std::lock_guard lock(settings().mu);
  auto it = settings().levels.find(uuid);
  return it == settings().levels.end() ? 2 : it->second;
}

bool pad_disabled(const std::string& uuid) {
  std::lock_guard lock(settings().mu);
  return settings().disabled.contains(uuid);
}

struct SdlPads::Impl {
  std::mutex mu;  // guards pads, subscribers, probes
  std::vector<PadView> pads;
  std::vector<std::weak_ptr<PadWake>> subscribers;
  std::list<RumbleProbe> probes;  // never shrinks: SDL holds pointers to the entries

  RumbleQueue rumble{kRumbleQueueCapacity};
  // The SDL user event that wakes the controller thread for queued rumble; 0 until SDL is up.
  std::atomic<uint32_t> rumble_event{0};

  // The controller thread: it brings SDL up, pumps its events and shuts it
  // down. It outlives the first caller of get(): the process-wide SdlPads
  // owns it, and SdlPads::shut_down() (the app's run, on exit) stops it.
  quillory_base::rt::Thread thread;

  // Controller thread only.
  struct OpenPad {
    SDL_JoystickID id;
    SDL_GameController* gc;
    std::string uuid;
  };
  std::vector<OpenPad> open;

  void publish() {
    std::vector<PadView> views;
    for (auto& [id, gc, uuid] : open) {
      SDL_Joystick* js = SDL_GameControllerGetJoystick(gc);
      const char* name = SDL_GameControllerName(gc);
      views.push_back({.uuid = uuid,
                       .name = name ? name : "Controller",
                       .battery = battery_percent(SDL_JoystickCurrentPowerLevel(js)),
                       .kind = kind_of(SDL_GameControllerGetType(gc))});
    }
    std::vector<std::shared_ptr<PadWake>> wake;
    {
      std::lock_guard lock(mu);
      pads = std::move(views);
      std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
      for (auto& w : subscribers)
        if (auto s = w.lock()) wake.push_back(s);
    }
    for (auto& s : wake) s->wake();
  }

  void on_event(const SDL_Event& e) {
    if (e.type == SDL_CONTROLLERDEVICEADDED) {
      if (SDL_GameController* gc = SDL_GameControllerOpen(e.cdevice.which)) {
        SDL_Joystick* js = SDL_GameControllerGetJoystick(gc);
        const SDL_JoystickID id = SDL_JoystickInstanceID(js);
        open.push_back({.id = id, .gc = gc, .uuid = pad_uuid(SDL_JoystickGetGUID(js), id)});
        publish();
      }
    } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
      std::erase_if(open, [&](const OpenPad& p) {
        if (p.id != e.cdevice.which) return false;
        SDL_GameControllerClose(p.gc);
        return true;
      });
      publish();
    }
  }

  const OpenPad* target_of(const RumbleCmd& cmd) const {
    if (cmd.uuid) {
      auto it = std::find_if(open.begin(), open.end(), [&](const OpenPad& p) { return p.uuid == *cmd.uuid; });
      return it == open.end() ? nullptr : &*it;
    }
    return cmd.slot < open.size() ? &open[cmd.slot] : nullptr;
  }

  void deliver(const RumbleCmd& cmd) {
    const OpenPad* pad = target_of(cmd);
    if (pad == nullptr || pad_disabled(pad->uuid)) return;
    const int level = rumble_level_of(pad->uuid);
    // A pad without motors refuses; nothing to tell anyone.
    SDL_GameControllerRumble(pad->gc, scaled_strength(cmd.low, level), scaled_strength(cmd.high, level),
                             cmd.duration_ms.value_or(kDefaultRumbleMs));
  }

  // Until `stop` is requested; the wait's timeout also bounds how long a stop takes.
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      SDL_Event e;
      // The timeout keeps device detection going while no event arrives.
      if (SDL_WaitEventTimeout(&e, 100) == 1) on_event(e);
      for (const RumbleCmd& cmd : rumble.drain()) deliver(cmd);
    }
    rumble.close();
    for (const OpenPad& p : open) SDL_GameControllerClose(p.gc);
    open.clear();
    std::vector<std::shared_ptr<PadWake>> subs;
    {
      std::lock_guard lock(mu);
      for (auto& w : subscribers)
        if (auto s = w.lock()) subs.push_back(s);
    }
    for (auto& w : subs) w->close();  // watchers end: no change comes any more
    SDL_Quit();
  }
};

namespace {

// The started pad list, for shut_down(); null before get() has succeeded.
std::atomic<SdlPads*> started_pads{nullptr};

}  // namespace

SdlPads::SdlPads(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SdlPads* SdlPads::get() {
  static SdlPads* pads = []() -> SdlPads* {
    std::promise<bool> started;
    auto ready = started.get_future();
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    // SDL is brought up on the thread that then pumps its events.
    raw->thread = quillory_base::rt::Thread("controllers", [raw, &started](std::stop_token stop) {
      SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
      if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        // The log target keeps the name its lines have always carried.
        quillory_base::log::get("quillory::controllers")->warn("controllers: SDL failed to start e={}", SDL_GetError());
        started.set_value(false);
        return;
      }
      raw->rumble_event = SDL_RegisterEvents(1);
      started.set_value(true);
      raw->run(stop);
    });
    if (!ready.get()) return nullptr;
    auto* made = new SdlPads(std::move(impl));  // lives as long as the process; its thread until shut_down()
    started_pads.store(made);
    return made;
  }();
  return pads;
}

void SdlPads::shut_down() {
  SdlPads* pads = started_pads.load();
  if (pads == nullptr) return;
  pads->impl_->thread.request_stop();
  pads->impl_->thread.join();
}

std::vector<PadView> SdlPads::snapshot() {
  std::lock_guard lock(impl_->mu);
  return impl_->pads;
}

std::shared_ptr<PadWake> SdlPads::subscribe() {
  auto s = std::make_shared<PadWake>();
  s->wake();
  std::lock_guard lock(impl_->mu);
  impl_->subscribers.push_back(s);
  return s;
}

bool SdlPads::send_rumble(RumbleCmd cmd) {
  if (!impl_->rumble.try_push(std::move(cmd))) return false;
  const uint32_t type = impl_->rumble_event;
  if (type != 0 && type != static_cast<uint32_t>(-1)) {
    // Without the wake-up the request waits for the next poll; a full SDL
    // event queue only delays it.
    SDL_Event wake{};
    wake.type = type;
    SDL_PushEvent(&wake);
  }
  return true;
}

namespace {

int SDLCALL virtual_rumble(void* userdata, Uint16 low, Uint16 high) {
  auto* probe = static_cast<SdlPads::RumbleProbe*>(userdata);
  if (*probe) (*probe)(low, high);
  return 0;
}

}  // namespace

std::optional<SdlPads::VirtualPad> SdlPads::attach_virtual_pad(RumbleProbe on_rumble) {
  SdlPads::RumbleProbe* probe;
  {
    std::lock_guard lock(impl_->mu);
    probe = &impl_->probes.emplace_back(std::move(on_rumble));
  }
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;      // two sticks, two triggers
  desc.nbuttons = 15;  // the standard pad's buttons
  desc.name = "Virtual Pad";
  desc.userdata = probe;
  desc.Rumble = virtual_rumble;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) return std::nullopt;
  return VirtualPad{.device_index = index,
                    .uuid = pad_uuid(SDL_JoystickGetDeviceGUID(index), SDL_JoystickGetDeviceInstanceID(index))};
}

void test_controller_rumble(const std::string& uuid) {
  // A test buzz is short so the user can tell it from a game's rumble.
  constexpr uint32_t kTestRumbleMs = 500;
  if (SdlPads* pads = SdlPads::get()) pads->send_rumble({.uuid = uuid, .duration_ms = kTestRumbleMs, .low = 255, .high = 255});
}

std::vector<PadView> PadWatcher::on_wake(const std::vector<PadView>& snapshot) {
  std::vector<PadView> fresh;
  if (!first_) {
    for (const auto& p : snapshot)
      if (!known_.contains(p.uuid)) fresh.push_back(p);
  }
  known_.clear();
  for (const auto& p : snapshot) known_.insert(p.uuid);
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

quillory_base::rt::Thread start_pad_watcher(std::function<void(const std::string& payload)> announce) {
  return quillory_base::rt::Thread("pad-watch", [announce = std::move(announce)](std::stop_token stop) {
    SdlPads* pads = SdlPads::get();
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
