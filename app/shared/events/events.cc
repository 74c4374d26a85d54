#include "app/shared/events/events.h"

#include <filesystem>

#include "app/shell/gtk/ipc_bridge.h"
#include "base/text/text.h"

namespace quillory::events {
namespace {

// The shell serialises delivery on the main thread: everything posted from
// one thread runs there in order, and an emit on the main thread itself goes
// through the same queue so that it cannot overtake events posted before it.
std::expected<void, std::string> post(shell::App& app, std::string label, std::string_view name,
                                      std::string payload_json, bool to_one) {
  if (std::string bad = shell::event_name_error(name); !bad.empty()) return std::unexpected(std::move(bad));
  shell::App* target = &app;
  (void)app.main_thread()->post([target, label = std::move(label), name = std::string(name),
                                 payload = std::move(payload_json), to_one] {
    if (to_one) {
      target->emit_to(label, name, payload);
    } else {
      target->emit(name, payload);
    }
  });
  return {};
}

}  // namespace

std::expected<void, std::string> emit_json(shell::App& app, std::string_view name, std::string payload_json) {
  return post(app, "", name, std::move(payload_json), false);
}

std::expected<void, std::string> emit_json_to(shell::App& app, std::string_view label, std::string_view name,
                                              std::string payload_json) {
  return post(app, std::string(label), name, std::move(payload_json), true);
}

Emit emitter(shell::App& app) {
  return [a = &app](std::string_view name, std::string payload) { (void)emit_json(*a, name, std::move(payload)); };
}

FilePayload FilePayload::from_saved(std::string peer, std::uint32_t xfer_id, std::string fallback_name,
                                    const std::optional<SavedFile>& saved) {
  FilePayload p{.peer = std::move(peer), .name = std::move(fallback_name), .bytes = 0, .ok = false,
                .xfer_id = xfer_id};
  if (!saved) return p;
  p.ok = true;
  p.bytes = saved->bytes;
  std::string last = saved->path.filename().string();
  if (!last.empty() && quillory_base::text::is_valid_utf8(last)) p.name = std::move(last);
  return p;
}

}  // namespace quillory::events
