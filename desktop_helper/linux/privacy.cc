#include "desktop_helper/linux/privacy.h"

#include <linux/input.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/text/text.h"
#include "desktop_helper/unix/admission.h"

namespace quillory_desktop_helper::linux::privacy {

namespace protocol = quillory_desktop_helper::protocol;
using unix::IoError;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::privacy");
  return log;
}

constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kEventsPerRead = 64;
constexpr std::uint16_t kKeyP = KEY_P;

// One capability bitmap of an event device (all bits clear when it cannot be read).
template <std::size_t Bits>
class Bitmap {
 public:
  void read(uinput::DeviceFile& file, unsigned long request) {
    ok_ = !file.ioctl_read(request, std::as_writable_bytes(std::span(bytes_)));
    if (!ok_) bytes_.fill(0);
  }
  bool has(std::size_t bit) const { return bit < Bits && (bytes_[bit / 8] >> (bit % 8) & 1) != 0; }
  bool any() const {
    for (auto b : bytes_)
      if (b != 0) return true;
    return false;
  }
  bool ok() const { return ok_; }
  static constexpr std::size_t kBytes = (Bits + 7) / 8;

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
  bool ok_ = false;
};

using KeyBits = Bitmap<KEY_CNT>;

std::string device_name(uinput::DeviceFile& file) {
  std::array<char, kNameBytes> name{};
  if (file.ioctl_read(EVIOCGNAME(kNameBytes), std::as_writable_bytes(std::span(name)))) return {};
  name.back() = '\0';
  return name.data();
}

enum class Kind : std::uint8_t { Grab, Skip };

Kind classify(uinput::DeviceFile& file) {
  KeyBits keys;
  keys.read(file, EVIOCGBIT(EV_KEY, KeyBits::kBytes));
  if (keys.has(BTN_SOUTH)) return Kind::Skip;  // a game controller
  if (keys.has(KEY_A) || keys.has(KEY_ESC)) return Kind::Grab;
  Bitmap<REL_CNT> rel;
  rel.read(file, EVIOCGBIT(EV_REL, decltype(rel)::kBytes));
  if (rel.has(REL_X) && keys.has(BTN_LEFT)) return Kind::Grab;
  Bitmap<ABS_CNT> abs;
  abs.read(file, EVIOCGBIT(EV_ABS, decltype(abs)::kBytes));
  if (abs.has(ABS_X) && (keys.has(BTN_TOUCH) || keys.has(BTN_LEFT))) return Kind::Grab;
  return Kind::Skip;
}

// Whether a key is down now; false when that cannot be read (grab anyway).
bool key_held(uinput::DeviceFile& file) {
  KeyBits state;
  state.read(file, EVIOCGKEY(KeyBits::kBytes));
  return state.ok() && state.any();
}

void release(const std::string& path, uinput::DeviceFile& file) {
  if (auto ec = file.ioctl(EVIOCGRAB, 0); ec)
    logger()->debug("service: no release device={} error={}", path, ec.message());
}

void examine(Grabs& grabs, uinput::Devices& devices, const std::string& path) {
  auto opened = devices.open(path);
  if (!opened) return;  // tried again at the next scan
  std::unique_ptr<uinput::DeviceFile> file = std::move(*opened);
  if (device_name(*file).starts_with(kOwnDevicePrefix) || classify(*file) == Kind::Skip) {
    grabs.skipped.insert(path);
    return;
  }
  if (key_held(*file)) return;  // a grab now would leave that key pressed for the desktop
  if (auto ec = file->ioctl(EVIOCGRAB, 1); ec) {
    logger()->debug("service: no grab device={} error={}", path, ec.message());
    return;
  }
  logger()->info("service: privacy mode grabs a device device={}", path);
  grabs.grabbed.emplace(path, std::move(file));
}

bool modifier_bit(std::uint16_t code, std::uint8_t*& mask, std::uint8_t& bit, Chord& c) {
  switch (code) {
    case KEY_LEFTCTRL: mask = &c.control; bit = 1; return true;
    case KEY_RIGHTCTRL: mask = &c.control; bit = 2; return true;
    case KEY_LEFTALT: mask = &c.alt; bit = 1; return true;
    case KEY_RIGHTALT: mask = &c.alt; bit = 2; return true;
    case KEY_LEFTMETA: mask = &c.super; bit = 1; return true;
    case KEY_RIGHTMETA: mask = &c.super; bit = 2; return true;
    default: return false;
  }
}

// Reads what is waiting on every grabbed device; true on the exit chord.
// Devices whose read fails are dropped after the pass.
bool drain(Grabs& grabs, Chord& chord) {
  bool exit_chord = false;
  std::vector<std::string> failed;
  std::array<input_event, kEventsPerRead> events;
  for (auto& [path, file] : grabs.grabbed) {
    for (;;) {
      auto n = file->read(std::as_writable_bytes(std::span(events)));
      if (!n) {
        if (n.error() != std::errc::resource_unavailable_try_again) failed.push_back(path);
        break;
      }
      if (*n == 0) {
        failed.push_back(path);
        break;
      }
      for (std::size_t i = 0; i < *n / sizeof(input_event); ++i)
        if (events[i].type == EV_KEY && chord.feed(events[i].code, events[i].value)) exit_chord = true;
    }
  }
  for (const auto& path : failed) grabs.drop(path);
  return exit_chord;
}

bool refused(LastExit& exits, rt::Clock& clock) {
  std::lock_guard lock(exits.mu);
  return exits.at && std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *exits.at) < kRefusal;
}

// Answers the keep-alives until the lock is to end; returns how it ended.
std::expected<void, IoError> serve(const unix::Stream& conn, const unix::AdmittedPeer& client,
                                   const std::atomic<bool>& exited) {
  for (;;) {
    auto req = client.next(conn, kLockTimeout);
    if (!req) return std::unexpected(req.error());
    if (!std::holds_alternative<protocol::State>(*req) || !protocol::validate(*req)) return {};
    const bool alive = !exited.load() && client.holds_seat();
    if (auto w = unix::send(conn, protocol::Reply{protocol::StateInfo{0, 0, 0, alive}}); !w) return w;
    if (!alive) return {};
  }
}

}  // namespace

LastExit& last_exit() {
  static LastExit exits;
  return exits;
}

Grabs::~Grabs() { drop_all(); }

void Grabs::drop(const std::string& path) {
  auto it = grabbed.find(path);
  if (it == grabbed.end()) return;
  release(path, *it->second);
  grabbed.erase(it);
}

void Grabs::drop_all() {
  for (auto& [path, file] : grabbed) release(path, *file);
  grabbed.clear();
}

bool Chord::feed(std::uint16_t code, std::int32_t value) {
  std::uint8_t* mask = nullptr;
  std::uint8_t bit = 0;
  if (modifier_bit(code, mask, bit, *this)) {
    *mask = value != 0 ? (*mask | bit) : (*mask & ~bit);
    return false;
  }
  return code == kKeyP && value == 1 && control != 0 && alt != 0 && super != 0;
}

void scan(Grabs& grabs, uinput::Devices& devices, const std::string& dir) {
  auto names = devices.list(dir);
  if (!names) return;
  std::set<std::string> seen;
  for (const auto& name : *names) {
    if (!name.starts_with("event") || !quillory_base::text::is_valid_utf8(name)) continue;
    const std::string path = dir + "/" + name;
    seen.insert(path);
    if (grabs.grabbed.contains(path) || grabs.skipped.contains(path)) continue;
    examine(grabs, devices, path);
  }
  std::vector<std::string> gone;
  for (const auto& [path, file] : grabs.grabbed)
    if (!seen.contains(path)) gone.push_back(path);
  for (const auto& path : gone) grabs.drop(path);
  std::erase_if(grabs.skipped, [&](const std::string& path) { return !seen.contains(path); });
}

void grab_loop(const std::atomic<bool>& stop, std::atomic<bool>& exited, uinput::Devices& devices,
               const std::string& dir, rt::Clock& clock, LastExit& exits) {
  Grabs grabs;
  Chord chord;
  std::optional<rt::Clock::time_point> last_scan;
  std::vector<uinput::DeviceFile*> files;
  while (!stop.load()) {
    if (!last_scan || clock.now() - *last_scan >= kScanInterval) {
      scan(grabs, devices, dir);
      last_scan = clock.now();
    }
    files.clear();
    for (auto& [path, file] : grabs.grabbed) files.push_back(file.get());
    devices.poll(files, kEventWait);
    if (drain(grabs, chord)) {
      logger()->info("service: privacy mode, the exit keys");
      {
        std::lock_guard lock(exits.mu);
        exits.at = clock.now();
      }
      exited.store(true);
    }
    if (exited.load()) break;
  }
  grabs.drop_all();
}

std::expected<void, IoError> lock_loop(const unix::Stream& conn, const unix::AdmittedPeer& client, Options options) {
  rt::Clock& clock = options.clock != nullptr ? *options.clock : rt::system_clock();
  LastExit& exits = options.exits != nullptr ? *options.exits : last_exit();
  uinput::Devices& devices = options.devices != nullptr ? *options.devices : uinput::system_devices();
  if (refused(exits, clock)) return unix::send(conn, protocol::Reply{protocol::Err{kTurnedOff}});

  std::atomic<bool> stop{false};
  std::atomic<bool> exited{false};
  quillory_base::rt::Thread grabber;
  try {
    grabber = quillory_base::rt::Thread("service-privacy", [&] {
      try {
        grab_loop(stop, exited, devices, options.input_dir, clock, exits);
      } catch (const std::exception& e) {
        logger()->error("service: the privacy grab failed error={}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  logger()->info("service: privacy mode, the local input is grabbed");

  std::expected<void, IoError> result = unix::send(conn, protocol::Reply{protocol::Ok{}});
  if (result) result = serve(conn, client, exited);
  stop.store(true);
  grabber.join();
  logger()->info("service: privacy mode ended, the local input is free");
  return result;
}

}  // namespace quillory_desktop_helper::linux::privacy
