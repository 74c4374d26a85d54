#include "desktop_helper/linux/service.h"

#include <variant>

#include "base/overload.h"

namespace quillory_desktop_helper::linux::service {

namespace protocol = quillory_desktop_helper::protocol;
namespace uinput = quillory_core::input::uinput;
using unix::IoError;

namespace {

enum class Step : std::uint8_t { Next, Answer, End };

// Applies one request; says whether to read on, answer `ok` or end.
Step inject(uinput::DesktopInput& input, const protocol::Request& request) {
  if (!protocol::validate(request)) return Step::End;
  return std::visit(
      quillory_base::Overload{
          [&](const protocol::Pointer& p) { input.pointer(p.x, p.y); return Step::Next; },
          [&](const protocol::PointerRelative& p) { input.pointer_relative(p.dx, p.dy); return Step::Next; },
          [&](const protocol::Button& b) { input.button(b.button, b.down); return Step::Next; },
          [&](const protocol::Scroll& s) { input.scroll(s.dx, s.dy); return Step::Next; },
          // validate() keeps codes below 768; DesktopInput ignores those above its keyboard.
          [&](const protocol::Key& k) { input.key(static_cast<std::uint16_t>(k.code), k.down); return Step::Next; },
          [&](const protocol::Char& c) { input.type_char(c.c); return Step::Next; },
          [&](const protocol::FlushHeld&) { input.flush_held(); return Step::Next; },
          [&](const protocol::SetMonitor&) { return Step::Next; },
          [&](const protocol::State&) { return Step::Answer; },
          [&](const auto&) { return Step::End; },
      },
      static_cast<const protocol::Request::variant&>(request));
}

}  // namespace

bool is_input_request(const protocol::Request& r) {
  return std::holds_alternative<protocol::Pointer>(r) || std::holds_alternative<protocol::PointerRelative>(r) ||
         std::holds_alternative<protocol::Button>(r) || std::holds_alternative<protocol::Scroll>(r) ||
         std::holds_alternative<protocol::Key>(r) || std::holds_alternative<protocol::Char>(r) ||
         std::holds_alternative<protocol::FlushHeld>(r) || std::holds_alternative<protocol::SetMonitor>(r) ||
         std::holds_alternative<protocol::State>(r);
}

std::expected<void, IoError> input_loop(const unix::Stream& conn, protocol::Request first,
                                        const unix::AdmittedPeer& client, const unix::SeatHold& held,
                                        uinput::Options devices) {
  auto made = uinput::DesktopInput::create(std::move(devices));
  if (!made) return std::unexpected(IoError::make(unix::ErrorKind::Other, made.error().message));
  // Dropping the device on any return releases what is still held.
  std::unique_ptr<uinput::DesktopInput> input = std::move(*made);
  protocol::Request request = std::move(first);
  for (;;) {
    if (held.lost()) return held.refuse(conn);
    switch (inject(*input, request)) {
      case Step::End:
        input->flush_held();
        return {};
      case Step::Answer:
        if (auto held = client.check_seat(conn); !held) return held;
        if (auto w = unix::send(conn, protocol::Reply{protocol::Ok{}}); !w) return w;
        break;
      case Step::Next:
        break;
    }
    auto next = held.next(conn, client, kInputTimeout);
    if (!next) return std::unexpected(next.error());
    request = std::move(*next);
  }
}

}  // namespace quillory_desktop_helper::linux::service
