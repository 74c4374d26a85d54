#include "desktop_helper/linux/backend.h"

#include <variant>

#include "base/log/log.h"
#include "base/overload.h"

namespace quillory_desktop_helper::linux::backend {

namespace wire = quillory_core::service::wire;
namespace uinput = quillory_core::input::uinput;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::backend");
  return log;
}

}  // namespace

void UinputSink::apply(const wire::InputEvent& event) {
  if (!tried_) {
    tried_ = true;
    auto made = uinput::DesktopInput::create(options_);
    if (made) {
      input_ = std::move(*made);
    } else {
      logger()->warn("host: no input error={}", made.error().message);
    }
  }
  if (!input_) return;
  uinput::DesktopInput& in = *input_;
  std::visit(quillory_base::Overload{
                 [&](const wire::event::PointerMotion& e) { in.pointer(e.x, e.y); },
                 [&](const wire::event::PointerRelative& e) { in.pointer_relative(e.dx, e.dy); },
                 [&](const wire::event::PointerButton& e) { in.button(e.button, e.down); },
                 [&](const wire::event::Scroll& e) { in.scroll(e.dx, e.dy); },
                 [&](const wire::event::Key& e) {
                   // Codes past the virtual keyboard (and past 16 bits) are not keys of it.
                   if (e.code <= uinput::kMaxKey) in.key(static_cast<std::uint16_t>(e.code), e.down);
                 },
                 [&](const wire::event::Char& e) { in.type_char(e.ch); },
                 [](const auto&) {},
             },
             static_cast<const wire::InputEvent::variant&>(event));
}

}  // namespace quillory_desktop_helper::linux::backend
