#include "core/input/touchpad_linux.h"

#include <linux/input.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "base/text/text.h"
#include "core/input/touchpad.h"

namespace quillory_core::input::touchpad_linux {
namespace {

constexpr const char kTarget[] = "quillory_core::input::touchpad_linux";

namespace ev = wire::event;
using touchpad::Touchpad;

struct Reader {
  std::unique_ptr<evdev::Device> device;
  Sink send;
  std::shared_ptr<std::atomic<bool>> running;
  std::function<bool()> capture_active;
  double scale;
  Touchpad pad;

  // The capture check of a turn; false when the queue closed.
  bool check_capture() {
    const bool now = capture_active();
    if (now == pad.active) return true;
    pad.active = now;
    pad.have_last = false;
    if (!now && pad.button_held != 0) {
      pad.button_held = 0;
      return send(ev::PointerButton{.button = 0, .down = false});
    }
    return true;
  }

  // Until one of the ends of the reader.
  void loop(const std::stop_token& stop) {
    auto log = quillory_base::log::get(kTarget);
    while (running->load() && !stop.stop_requested()) {
      if (!check_capture()) return;
      pollfd p{device->poll_fd(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kPollWait.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        log->debug("touchpad_linux: poll failed error={}", std::strerror(errno));
        return;
      }
      if (n == 0) continue;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if (!check_capture()) return;
      auto events = device->read();
      if (!events) {
        log->debug("touchpad_linux: fetch failed error={}", events.error().message());
        return;
      }
      for (const evdev::Event& e : *events) {
        if (!running->load()) return;
        auto t = touchpad::from_evdev(e);
        if (!t) continue;
        auto out = pad.push(*t, scale);
        if (auto* m = std::get_if<touchpad::Motion>(&out)) {
          if (!send(ev::PointerRelative{.dx = m->dx, .dy = m->dy})) return;
        } else if (auto* b = std::get_if<touchpad::Button>(&out)) {
          if (!send(ev::PointerButton{.button = 0, .down = b->pressed != 0})) return;
        }
      }
    }
  }

  void run(const std::stop_token& stop) {
    loop(stop);
    if (pad.button_held != 0) {
      pad.button_held = 0;
      (void)send(ev::PointerButton{.button = 0, .down = false});
    }
    quillory_base::log::get(kTarget)->debug("touchpad_linux: reader thread exiting");
    device.reset();
    send = nullptr;
  }
};

}  // namespace

Sink blocking_sink(quillory_base::rt::Runtime& runtime, quillory_base::rt::Sender<wire::InputEvent> tx) {
  return [&runtime, tx = std::move(tx)](wire::InputEvent e) mutable {
    auto op = [](quillory_base::rt::Sender<wire::InputEvent>& tx, wire::InputEvent e) -> boost::asio::awaitable<bool> {
      co_return (co_await tx.send(std::move(e))).has_value();
    };
    return runtime.block_on(op(tx, std::move(e)));
  };
}

bool spawn_touchpad_reader(quillory_base::rt::ThreadSet& owner, Sink send, std::shared_ptr<std::atomic<bool>> running,
                           std::optional<double> sensitivity, std::function<bool()> capture_active, const Where& where) {
  evdev::Devices& devices = where.devices ? *where.devices : evdev::system_devices();
  auto log = quillory_base::log::get(kTarget);
  auto entries = devices.list(where.dir);
  if (entries) {
    for (const std::string& entry : *entries) {
      if (!quillory_base::text::is_valid_utf8(entry) || entry.size() <= 4 || !entry.starts_with("event")) continue;
      auto dev = devices.open(where.dir + "/" + entry);
      if (!dev) continue;
      const std::string name = (*dev)->name();
      if (!touchpad::sony_candidate(name, (*dev)->vendor(), (*dev)->product()) ||
          !(*dev)->has_abs(ABS_MT_POSITION_X) || !(*dev)->has_key(BTN_TOUCH))
        continue;
      log->info("touchpad_linux: DS4/DS5 touchpad found, starting reader name={}", name.empty() ? "<unknown>" : name);
      auto reader = std::make_shared<Reader>(Reader{.device = std::move(*dev),
                                                    .send = std::move(send),
                                                    .running = std::move(running),
                                                    .capture_active = std::move(capture_active),
                                                    .scale = sensitivity.value_or(touchpad::kDefaultSensitivity),
                                                    .pad = {}});
      // The reader ends by itself with the play (see the header), or when its owner stops it.
      owner.start("touchpad", [r = std::move(reader)](std::stop_token stop) { r->run(stop); });
      return true;
    }
  }
  log->debug("touchpad_linux: no Sony DS4/DS5 touchpad found \u2014 reader not started");
  return false;
}

}  // namespace quillory_core::input::touchpad_linux
