#pragma once

// The emitter a part is handed in place of the App, and the one way to send a
// record through it, for parts that must not reach the shell (events.h makes
// an emitter of the App; tests hand a part one that records).
//
//   events::Emit emit = events::emitter(app);                 // where the App is
//   events::emit_by(setup.emit, "rec-state", state);          // in the part
//
// Thread: as the emitter; the App's may be called from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"

namespace quillory::events {

// The event's name and its payload as JSON.
using Emit = std::function<void(std::string_view name, std::string payload_json)>;

// Emits `payload` as JSON through `emit`; nothing when there is no emitter or
// the payload cannot be written.
template <class T>
void emit_by(const Emit& emit, std::string_view name, const T& payload) {
  if (!emit) return;
  if (auto written = quillory_base::json::try_write(payload)) emit(name, std::move(*written));
}

}  // namespace quillory::events
