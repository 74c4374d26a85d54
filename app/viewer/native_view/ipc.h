#pragma once

// One property request to the external player over its JSON IPC socket.
//
//   namespace ipc = quillory::native_view::ipc;
//   auto fps = ipc::property_value(socket, "estimated-vf-fps");   // 59.9, or nothing
//
// Each request opens a fresh connection, writes
// {"command":["get_property",<name>]} and "\n", takes the first line the
// player writes back and closes the connection. Reads and writes time out
// after kIpcTimeout each, so a request never blocks much longer than that
// per step.
//
// Thread: any; blocking (run it on the blocking pool).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace quillory::native_view::ipc {

// Read and write time-out of one request: a poll of five requests holds the
// blocking pool for about two seconds at most, even when the player hangs.
inline constexpr std::chrono::milliseconds kIpcTimeout{200};
// The longest answer line kept; a longer one does not parse and counts as
// no value.
inline constexpr std::size_t kMaxAnswer = 64 * 1024;

// The member "data" of the player's answer. Nothing when the socket cannot
// be reached, a write or read fails or times out, the line is not UTF-8, not
// JSON or not an object, or has no "data" (an "error" answer such as
// "property unavailable").
std::optional<quillory_base::json::Value> property_value(const std::filesystem::path& socket, std::string_view name);

}  // namespace quillory::native_view::ipc
