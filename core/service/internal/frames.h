#pragma once

// Frame encoding for the password step and the viewer helpers: the JSON text
// of a message, and the borrowing forms of StartStream and Data that write a
// caller's request or data message without copying it. FileBin, TermData and
// FwdData go as binary frames (service::binary_frame, built by media.h).
//
//   Frame f = internal::message_frame(msg::Ping{});          // "Ping"
//   Frame g = internal::data_frame(wire::DataMsg{term_data});  // 12, id, seq, bytes
//
// Pure functions; any thread.

#include "core/service/message.h"
#include "core/service/transport.h"

namespace quillory_core::service::internal {

// The compact JSON text of `m` as a frame. `m` must not be Data holding
// FileBin, TermData or FwdData (use data_frame for data messages).
Frame message_frame(const Message& m);

// The frame of Message::StartStream holding `req`: {"StartStream":<req>}.
Frame start_stream_frame(const wire::StreamReq& req);

// The frame of Message::Input holding `event`: {"Input":<event>}.
Frame input_frame(const wire::InputEvent& event);

// The frame of Message::Data holding `data`: a binary frame for FileBin (kind
// 6), TermData (12) and FwdData (13), {"Data":<data>} for every other one.
Frame data_frame(const wire::DataMsg& data);

}  // namespace quillory_core::service::internal
