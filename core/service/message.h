#pragma once

// The service message of a session: everything viewer and host say to each
// other once the session is up travels as one Message per session payload.
// This is its JSON form (externally tagged, compact, members in order); the
// three bulk data messages (FileBin, TermData, FwdData) go as binary frames
// instead, built by the frame helpers.
//
//   service::Message m = service::msg::Ping{};
//   service::to_json(m)                            // "Ping" (6 bytes with the quotes)
//   service::to_json(service::msg::Input{wire::event::Key{30, true}})
//                                                  // {"Input":{"Key":{"code":30,"down":true}}}
//   std::optional<service::Message> back = service::read_message(text);
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"
#include "core/service/wire.h"

namespace quillory_core::service {

// The alternatives of Message, in declaration order.
namespace msg {

// The viewer's text answer to a password request.
struct Auth {
  std::string text;
  bool operator==(const Auth&) const = default;
};
constexpr auto json_shape(json::Tag<Auth>) { return json::value(&Auth::text); }

struct NeedPassword {
  bool operator==(const NeedPassword&) const = default;
};
struct Denied {
  bool operator==(const Denied&) const = default;
};

struct StartStream {
  wire::StreamReq req;
  bool operator==(const StartStream&) const = default;
};
constexpr auto json_shape(json::Tag<StartStream>) { return json::value(&StartStream::req); }

struct Input {
  wire::InputEvent event;
  bool operator==(const Input&) const = default;
};
constexpr auto json_shape(json::Tag<Input>) { return json::value(&Input::event); }

struct Data {
  wire::DataMsg data;
  bool operator==(const Data&) const = default;
};
constexpr auto json_shape(json::Tag<Data>) { return json::value(&Data::data); }

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Bye {
  bool operator==(const Bye&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct QueryStreamCaps {
  bool operator==(const QueryStreamCaps&) const = default;
};

struct StreamCaps {
  wire::StreamCaps caps;
  bool operator==(const StreamCaps&) const = default;
};
constexpr auto json_shape(json::Tag<StreamCaps>) { return json::value(&StreamCaps::caps); }

struct QueryWindows {
  bool operator==(const QueryWindows&) const = default;
};

struct Windows {
  std::vector<wire::WindowInfo> windows;
  bool operator==(const Windows&) const = default;
};
constexpr auto json_shape(json::Tag<Windows>) { return json::value(&Windows::windows); }

// The viewer opens the password exchange: `ya` is its 32-byte share.
struct PakeStart {
  v6::SecretKind kind{};
  std::string link;
  std::vector<std::uint8_t> ya;
  bool operator==(const PakeStart&) const = default;
};
constexpr auto json_shape(json::Tag<PakeStart>) {
  return json::record("PakeStart", json::req("kind", &PakeStart::kind), json::req("link", &PakeStart::link),
                      json::req("ya", &PakeStart::ya));
}

// The host's share `yb` (32 bytes) and its confirmation `tag` (64 bytes).
struct PakeReply {
  std::vector<std::uint8_t> yb;
  std::vector<std::uint8_t> tag;
  bool operator==(const PakeReply&) const = default;
};
constexpr auto json_shape(json::Tag<PakeReply>) {
  return json::record("PakeReply", json::req("yb", &PakeReply::yb), json::req("tag", &PakeReply::tag));
}

// The viewer's confirmation (64 bytes, or empty).
struct PakeConfirm {
  std::vector<std::uint8_t> tag;
  bool operator==(const PakeConfirm&) const = default;
};
constexpr auto json_shape(json::Tag<PakeConfirm>) {
  return json::record("PakeConfirm", json::req("tag", &PakeConfirm::tag));
}

struct PakeSkip {
  bool operator==(const PakeSkip&) const = default;
};

// The secret kinds the host accepts.
struct NeedSecret {
  std::vector<v6::SecretKind> kinds;
  bool operator==(const NeedSecret&) const = default;
};
constexpr auto json_shape(json::Tag<NeedSecret>) {
  return json::record("NeedSecret", json::req("kinds", &NeedSecret::kinds));
}

}  // namespace msg

struct Message : std::variant<msg::Auth, msg::NeedPassword, msg::Denied, msg::StartStream, msg::Input,
                              msg::Data, msg::Ping, msg::Pong, msg::Bye, msg::Ok, msg::QueryStreamCaps,
                              msg::StreamCaps, msg::QueryWindows, msg::Windows, msg::PakeStart,
                              msg::PakeReply, msg::PakeConfirm, msg::PakeSkip, msg::NeedSecret> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<Message>) {
  return json::variants<Message>(
      "Message", json::alt<msg::Auth>("Auth"), json::alt<msg::NeedPassword>("NeedPassword"),
      json::alt<msg::Denied>("Denied"), json::alt<msg::StartStream>("StartStream"),
      json::alt<msg::Input>("Input"), json::alt<msg::Data>("Data"), json::alt<msg::Ping>("Ping"),
      json::alt<msg::Pong>("Pong"), json::alt<msg::Bye>("Bye"), json::alt<msg::Ok>("Ok"),
      json::alt<msg::QueryStreamCaps>("QueryStreamCaps"), json::alt<msg::StreamCaps>("StreamCaps"),
      json::alt<msg::QueryWindows>("QueryWindows"), json::alt<msg::Windows>("Windows"),
      json::alt<msg::PakeStart>("PakeStart"), json::alt<msg::PakeReply>("PakeReply"),
      json::alt<msg::PakeConfirm>("PakeConfirm"), json::alt<msg::PakeSkip>("PakeSkip"),
      json::alt<msg::NeedSecret>("NeedSecret"));
}

// Initial capacity of the buffer a message is written into; most messages fit.
inline constexpr std::size_t kMessageBufferCapacity = 128;

// The compact JSON text of `m`. A non-finite float is written as 0.0 so the
// peer can still read the message. A Data message holding FileBin has no JSON
// form: that is a bug of the caller (such messages go as binary frames) and
// throws std::logic_error with "the enum variant DataMsg::FileBin cannot be
// serialized".
std::string to_json(const Message& m);
// Appends the same text to `out`.
void append_json(std::string& out, const Message& m);

// Reads one message from JSON text (only white space may follow the value).
// Returns nothing when the text does not read; `error`, when given, then
// receives the reader's error.
std::optional<Message> read_message(std::string_view text, json::Error* error = nullptr);

}  // namespace quillory_core::service
