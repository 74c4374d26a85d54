#pragma once

// The table of every event the backend emits to the web UI: its name, the
// JSON type of its payload and whether it goes to every window or to one.
// The payload types of records come from their shape declarations
// (type_text.h); payloads whose owners have not declared a shape yet are
// named by the record the owner will declare, and hand-built payloads are
// described in the same notation. The web UI's event table is checked
// against this one (app/ipc_table.cc).
//
//   const EventSpec* e = events::find_event("play-decoder");
//   e->payload_text() == "[u64,string,string]";
//
// Thread: immutable data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillory::events {

enum class Target : std::uint8_t {
  All,        // every window whose page listens
  OneWindow,  // the one window of a label (emit_to)
};

struct EventSpec {
  std::string_view name;
  std::string (*shape)() = nullptr;  // the payload's type from its C++ type, when it has one
  std::string_view text;             // else the payload's type spelled out (or a record's name)
  Target target = Target::All;

  std::string payload_text() const { return shape != nullptr ? shape() : std::string(text); }
};

inline constexpr std::size_t kEventCount = 72;

// All events, ordered by name.
std::span<const EventSpec> event_table();

// The event named exactly `name`, or nullptr.
const EventSpec* find_event(std::string_view name);

}  // namespace quillory::events
