// The capture connection of the service.
#include <variant>

#include "base/overload.h"
#include "desktop_helper/linux/service.h"

namespace quillory_desktop_helper::linux::service {

namespace protocol = quillory_desktop_helper::protocol;
using unix::IoError;

std::expected<void, IoError> capture_loop(const unix::Stream& conn, std::expected<capture::Kms, std::string> started,
                                          const unix::AdmittedPeer& client, const unix::SeatHold& held) {
  // The start's probes take a while: the seat may have gone meanwhile.
  if (held.lost()) return held.refuse(conn);
  if (!started) return unix::send(conn, protocol::Reply{protocol::Err{started.error()}});
  capture::Kms kms = std::move(*started);
  if (auto w = unix::send(conn, protocol::Reply{protocol::Ok{}}); !w) return w;
  for (;;) {
    auto next = held.next(conn, client, kCaptureTimeout);
    if (!next) return std::unexpected(next.error());
    if (!protocol::validate(*next)) return {};
    if (std::holds_alternative<protocol::State>(*next))
      if (auto held = client.check_seat(conn); !held) return held;
    std::optional<protocol::Reply> reply = std::visit(
        quillory_base::Overload{
            [&](const protocol::SetBitrate& b) -> std::optional<protocol::Reply> {
              (void)kms.set_bitrate(b.kbps);
              return protocol::Reply{protocol::Ok{}};
            },
            [&](const protocol::SwitchOutput&) -> std::optional<protocol::Reply> { return protocol::Reply{protocol::Ok{}}; },
            [&](const protocol::RequestIdr&) -> std::optional<protocol::Reply> { return protocol::Reply{protocol::Ok{}}; },
            [&](const protocol::State&) -> std::optional<protocol::Reply> {
              kms.keep_alive();
              return protocol::Reply{protocol::StateInfo{.output = 0, .build_gen = kms.build_gen(), .encode_us = 0, .alive = true}};
            },
            [&](const auto&) -> std::optional<protocol::Reply> { return std::nullopt; },
        },
        static_cast<const protocol::Request::variant&>(*next));
    if (!reply) return {};
    if (auto w = unix::send(conn, *reply); !w) return w;
  }
}

}  // namespace quillory_desktop_helper::linux::service
