#pragma once

// The viewer's shortcuts over the payload decoder (dec.h).
//
//   if (auto d = client::decode_data(payload)) on_data(*d);
//   if (client::is_bye(payload)) stop();
//
// Pure and stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "core/service/message.h"

namespace quillory_core::service::client {

// Every host frame that the viewer loop does not handle itself, and every
// payload that does not decode.
struct OtherFrame {
  bool operator==(const OtherFrame&) const = default;
};

// The viewer loop's view of one host frame.
using HostFrame = std::variant<wire::DataMsg, msg::Pong, msg::Bye, std::vector<wire::WindowInfo>, OtherFrame>;

// The data message of a Data payload; nothing for any other message and for
// an undecodable payload.
std::optional<wire::DataMsg> decode_data(std::span<const std::uint8_t> payload);
// The data message, Pong, Bye, the window list of Windows, or OtherFrame.
HostFrame decode_host_frame(std::span<const std::uint8_t> payload);
// True exactly when the payload decodes to Bye.
bool is_bye(std::span<const std::uint8_t> payload);

}  // namespace quillory_core::service::client
