#pragma once

// The decoder of received session payloads: a binary frame (a payload of at
// least 9 bytes whose first byte is 6, 12 or 13) becomes the Data message it
// carries; every other payload is read as one JSON Message.
//
//   if (auto m = service::dec(payload)) handle(*m);   // else: drop it
//
// Pure and stateless; any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "base/json/json.h"
#include "core/service/message.h"

namespace quillory_core::service {

// The message in `payload`, or nothing when it does not decode. Binary frames:
// kind 6 gives Data(FileChunk{id, index, data}), 12 Data(TermData{id, seq,
// data}) and 13 Data(FwdData{id, seq, data}), with the two u32 big-endian
// values of bytes 1-4 and 5-8 and a copy of bytes 9.. (empty for 9 bytes).
// Any other payload, also any of 8 bytes or fewer, must be exactly one JSON
// Message followed by nothing but white space. `error`, when given, receives
// the JSON reader's error of an undecodable payload.
std::optional<Message> dec(std::span<const std::uint8_t> payload, json::Error* error = nullptr);

}  // namespace quillory_core::service
