#pragma once

// The terminal's stream items as session data messages, both ways, shared by
// the host service and the client: every Out of a stream becomes TermData,
// TermAck or TermClose with the terminal's id, and those three feed a stream.
// Pure functions; any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/rstream/rstream.h"
#include "core/service/data_msg.h"

namespace quillory_core::terminal::internal {

namespace wire = quillory_core::service::wire;

inline wire::DataMsg to_message(std::uint32_t id, rstream::Out out) {
  if (auto* data = std::get_if<rstream::Out::Data>(&out.item))
    return wire::data::TermData{id, data->seq, std::move(data->data)};
  if (auto* ack = std::get_if<rstream::Out::Ack>(&out.item))
    return wire::data::TermAck{id, ack->ack, std::move(ack->sack), ack->wnd};
  auto& close = std::get<rstream::Out::Close>(out.item);
  return wire::data::TermClose{id, close.seq, std::move(close.reason)};
}

// Gives a TermData, TermAck or TermClose to `stream`; other messages are ignored.
inline void feed(rstream::Stream& stream, wire::DataMsg msg, std::uint64_t now) {
  if (auto* data = std::get_if<wire::data::TermData>(&msg)) {
    stream.on_segment(data->seq, rstream::RecvSeg::data(std::move(data->data)), now);
  } else if (auto* close = std::get_if<wire::data::TermClose>(&msg)) {
    stream.on_segment(close->seq, rstream::RecvSeg::close(std::move(close->reason)), now);
  } else if (auto* ack = std::get_if<wire::data::TermAck>(&msg)) {
    stream.on_ack(ack->ack, ack->sack, ack->wnd, now);
  }
}

// The answer to a close of a terminal this side no longer knows: its
// acknowledgement, so the peer's stream can finish.
inline wire::DataMsg ack_unknown_close(const wire::data::TermClose& close) {
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  return wire::data::TermAck{close.id, close.seq == kLast ? kLast : close.seq + 1, {}, 0};
}

// The terminal id a message is about, for the three stream messages and the
// two control ones.
inline std::optional<std::uint32_t> term_id(const wire::DataMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::data::TermOpen> || std::is_same_v<T, wire::data::TermData> ||
                      std::is_same_v<T, wire::data::TermAck> || std::is_same_v<T, wire::data::TermResize> ||
                      std::is_same_v<T, wire::data::TermClose>) {
          return m.id;
        } else {
          return std::nullopt;
        }
      },
      static_cast<const wire::DataMsg::variant&>(msg));
}

}  // namespace quillory_core::terminal::internal
