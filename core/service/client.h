#pragma once

// The viewer's shortcuts over the payload decoder (dec.h).
//
//   if (auto d = client::decode_data(payload)) on_data(*d);
//   if (client::is_bye(payload)) stop();
//   auto sent = co_await client::send_input(t, event);   // the viewer's input for the host
//
// Pure and stateless; any thread. send_input is built with the other sends
// of client_session.h (target quillory_core_service_session).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/service/message.h"
#include "core/service/transport.h"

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

// Sends Input with `event` (not copied; encoded before the first suspension).
// The send result; the caller ends the play on an error.
boost::asio::awaitable<SendResult> send_input(Transport& t, const wire::InputEvent& event);

}  // namespace quillory_core::service::client
