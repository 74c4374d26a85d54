#include "app/viewer/play/stream_settings.h"

#include <variant>

#include "base/log/log.h"
#include "base/overload.h"

namespace quillory::play::stream_settings {
namespace {

namespace rs = state::restream;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::stream_settings");
  return log;
}

}  // namespace

StreamSettings::Size StreamSettings::automatic_size(
    const quillory_core::adapt::controller::Controller& controller) const {
  if (first_point && controller.index() == 0) return *first_point;
  const auto& p = controller.point();
  return Size{.width = p.width, .height = p.height, .fps = p.fps};
}

void StreamSettings::apply(const state::Restream& change, quillory_core::adapt::controller::Controller& controller) {
  auto& req = request;
  std::visit(
      quillory_base::Overload{
          [&](const rs::Resolution& r) {
            resolution_lock = r.width != 0 && r.height != 0;
            controller.set_manual_point(resolution_lock || fps_lock);
            if (resolution_lock) {
              req.width = r.width;
              req.height = r.height;
              return;
            }
            const Size automatic = automatic_size(controller);
            req.width = automatic.width;
            req.height = automatic.height;
            if (!fps_lock) req.fps = automatic.fps;
          },
          [&](const rs::Encoder& e) { req.encoder = e.name; },
          [&](const rs::Codec& c) { req.codec = c.name; },
          [&](const rs::Fps& f) {
            fps_lock = f.fps != 0;
            controller.set_manual_point(fps_lock || resolution_lock);
            req.fps = f.fps != 0 ? f.fps : automatic_size(controller).fps;
          },
          [&](const rs::Bitrate& b) {
            if (b.kbps == 0) {
              rate_lock = false;
              req.bitrate_kbps = base_rate;
              controller.set_target(base_rate);
              return;
            }
            if (!rate_lock) base_rate = req.bitrate_kbps;
            rate_lock = true;
            const std::uint32_t r = cap != 0 && cap < b.kbps ? cap : b.kbps;
            req.bitrate_kbps = r;
            controller.set_target(r);
          },
          [&](const rs::Quality& q) { req.quality = q.pref; },
          [&](const rs::Audio& a) {
            logger()->info("audio restream requested transmit={} mute={}", a.transmit, a.mute);
            req.transmit_audio = a.transmit;
            req.mute_host = a.mute;
          },
          [&](const rs::Monitor& m) {
            logger()->info("host monitor switch requested display={}", m.index);
            req.display_idx = m.index;
            req.window_hwnd.reset();
          },
          [&](const rs::Window& w) {
            logger()->info("per-window capture target requested hwnd={}", w.id ? std::to_string(*w.id) : "none");
            req.window_hwnd = w.id;
          },
          [&](const rs::Adapt& a) {
            if (a.on) {
              req.adapt = std::pair{a.width, a.height};
            } else {
              req.adapt.reset();
            }
            logger()->info("screen adaptation toggle adapt={}",
                           a.on ? std::to_string(a.width) + "x" + std::to_string(a.height) : "none");
          },
      },
      static_cast<const state::Restream::variant&>(change));
}

}  // namespace quillory::play::stream_settings
