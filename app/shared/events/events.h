#pragma once

// Events from the backend to the web UI: a kebab-case name and a JSON
// payload, to every window whose page listens to the name (and the backend's
// own listeners), or to the one window of a label. Also the payload records of
// the command surface.
//
//   namespace events = quillory::events;
//   events::emit(app, "play-ready", std::uint64_t{7});
//   events::emit(app, "auth-prompt", events::AuthPrompt{.req = 3, .peer = "desk"});
//   events::emit(app, "peer-name", std::pair<std::string, std::string>{peer, name});  // ["peer","name"]
//   events::emit_to(app, "main", "session-reattached", json);
//
// The payload is serialised once, compactly, with the members of a record in
// the order declared below; non-finite floats are written as null. Each page
// receives the JSON text as an argument of its event function, never as script
// text.
//
// Thread: emit and emit_to may be called from any thread. Events emitted by one
// thread reach each web view in the order of emission (the GTK main thread
// delivers them from one queue); no order holds between threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/events/emit.h"
#include "app/shell/gtk/shell.h"
#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::events {

// Checks the name, serialises the payload and hands both to the main thread.
// Fails, delivering nothing, with "only alphanumeric, '-', '/', ':', '_'
// permitted for event names: <name>" or a serialisation error. Once the event
// loop has ended the event is dropped (that is no error: nobody listens).
std::expected<void, std::string> emit_json(shell::App& app, std::string_view name, std::string payload_json);
std::expected<void, std::string> emit_json_to(shell::App& app, std::string_view label, std::string_view name,
                                              std::string payload_json);

template <class T>
std::expected<void, std::string> emit(shell::App& app, std::string_view name, const T& payload) {
  auto text = json::try_write(payload);
  if (!text) return std::unexpected(text.error().message);
  return emit_json(app, name, std::move(*text));
}

template <class T>
std::expected<void, std::string> emit_to(shell::App& app, std::string_view label, std::string_view name,
                                         const T& payload) {
  auto text = json::try_write(payload);
  if (!text) return std::unexpected(text.error().message);
  return emit_json_to(app, label, name, std::move(*text));
}

// An event without payload.
inline std::expected<void, std::string> emit_null(shell::App& app, std::string_view name) {
  return emit_json(app, name, "null");
}

// The emitter of `app` (the Emit of emit.h, which also has emit_by):
// emit_json to every window, a failure ignored. `app` must outlive it.
Emit emitter(shell::App& app);

// ---- payload records ----------------------------------------------------------

struct AuthPrompt {
  std::uint64_t req = 0;  // passed back as `req` of submit_password
  std::string peer;
};
constexpr auto json_shape(json::Tag<AuthPrompt>) {
  return json::record("AuthPrompt", json::req("req", &AuthPrompt::req), json::req("peer", &AuthPrompt::peer));
}

// What an open approval window is told ("approve-pw", to that window only).
struct ApprovePw {
  std::uint64_t id = 0;  // the window's request id
  std::string pw;        // "bad": its viewer sent a password that did not admit it
};
constexpr auto json_shape(json::Tag<ApprovePw>) {
  return json::record("ApprovePw", json::req("id", &ApprovePw::id), json::req("pw", &ApprovePw::pw));
}

struct PlayVStats {
  std::uint64_t id = 0;
  double fps = 0;
  std::int64_t drops = 0;
  double mbps = 0;
  double decode_ms = 0;
};
constexpr auto json_shape(json::Tag<PlayVStats>) {
  return json::record("PlayVStats", json::req("id", &PlayVStats::id), json::req("fps", &PlayVStats::fps),
                      json::req("drops", &PlayVStats::drops), json::req("mbps", &PlayVStats::mbps),
                      json::req("decodeMs", &PlayVStats::decode_ms));
}

struct ReverseReq {
  std::string id;  // the requester's own device id, to connect back to
  std::string peer;
};
constexpr auto json_shape(json::Tag<ReverseReq>) {
  return json::record("ReverseReq", json::req("id", &ReverseReq::id), json::req("peer", &ReverseReq::peer));
}

// chat-msg, data-clip, host-chat, clipboard
struct DataPayload {
  std::string peer;
  std::string text;
};
constexpr auto json_shape(json::Tag<DataPayload>) {
  return json::record("DataPayload", json::req("peer", &DataPayload::peer), json::req("text", &DataPayload::text));
}

// Where a save put a received file, and the byte count it reports.
struct SavedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

struct FilePayload {
  std::string peer;
  std::string name;
  std::uint64_t bytes = 0;
  bool ok = false;
  std::uint32_t xfer_id = 0;

  // From a finished transfer: with a saved file `ok`, its byte count and its
  // final path component (when that is UTF-8; else `fallback_name`); without
  // one not ok, 0 bytes and `fallback_name`.
  static FilePayload from_saved(std::string peer, std::uint32_t xfer_id, std::string fallback_name,
                                const std::optional<SavedFile>& saved);
};
constexpr auto json_shape(json::Tag<FilePayload>) {
  return json::record("FilePayload", json::req("peer", &FilePayload::peer), json::req("name", &FilePayload::name),
                      json::req("bytes", &FilePayload::bytes), json::req("ok", &FilePayload::ok),
                      json::req("xferId", &FilePayload::xfer_id));
}

struct SessionEvent {
  std::string kind;  // the emitter's word for what happened
  std::string peer;
  std::uint64_t sid = 0;
  std::string detail;
};
constexpr auto json_shape(json::Tag<SessionEvent>) {
  return json::record("SessionEvent", json::req("kind", &SessionEvent::kind), json::req("peer", &SessionEvent::peer),
                      json::req("sid", &SessionEvent::sid), json::req("detail", &SessionEvent::detail));
}

struct AvatarPayload {
  std::string peer;
  std::optional<std::string> data_url;  // always written; null when there is no picture
};
constexpr auto json_shape(json::Tag<AvatarPayload>) {
  return json::record("AvatarPayload", json::req("peer", &AvatarPayload::peer),
                      json::req("dataUrl", &AvatarPayload::data_url));
}

struct FileBeginPayload {
  std::string peer;
  std::string name;
  std::uint32_t xfer_id = 0;
};
constexpr auto json_shape(json::Tag<FileBeginPayload>) {
  return json::record("FileBeginPayload", json::req("peer", &FileBeginPayload::peer),
                      json::req("name", &FileBeginPayload::name), json::req("xferId", &FileBeginPayload::xfer_id));
}

struct FsEntriesPayload {
  std::uint64_t id = 0;
  std::string path;
  json::Value entries = json::Value::array();  // FsEntry rows, as their owner writes them
};
constexpr auto json_shape(json::Tag<FsEntriesPayload>) {
  return json::record("FsEntriesPayload", json::req("id", &FsEntriesPayload::id),
                      json::req("path", &FsEntriesPayload::path), json::req("entries", &FsEntriesPayload::entries));
}

// file-progress (a file coming in) and file-send-progress (a file going out).
struct FileProgressPayload {
  std::string peer;
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint32_t xfer_id = 0;
};
constexpr auto json_shape(json::Tag<FileProgressPayload>) {
  return json::record("FileProgressPayload", json::req("peer", &FileProgressPayload::peer),
                      json::req("name", &FileProgressPayload::name),
                      json::req("received", &FileProgressPayload::received),
                      json::req("total", &FileProgressPayload::total),
                      json::req("xferId", &FileProgressPayload::xfer_id));
}

struct PlayRtt {
  std::uint64_t id = 0;
  double rtt = 0;
};
constexpr auto json_shape(json::Tag<PlayRtt>) {
  return json::record("PlayRtt", json::req("id", &PlayRtt::id), json::req("rtt", &PlayRtt::rtt));
}

struct FsAccess {
  std::uint64_t sid = 0;
  std::string peer;
  std::string kind;
  std::string path;
};
constexpr auto json_shape(json::Tag<FsAccess>) {
  return json::record("FsAccess", json::req("sid", &FsAccess::sid), json::req("peer", &FsAccess::peer),
                      json::req("kind", &FsAccess::kind), json::req("path", &FsAccess::path));
}

struct ConnPhase {
  std::string target;
  std::string transport;
};
constexpr auto json_shape(json::Tag<ConnPhase>) {
  return json::record("ConnPhase", json::req("target", &ConnPhase::target),
                      json::req("transport", &ConnPhase::transport));
}

// host-stats
struct PlayStats {
  std::uint64_t id = 0;
  std::string label;
};
constexpr auto json_shape(json::Tag<PlayStats>) {
  return json::record("PlayStats", json::req("id", &PlayStats::id), json::req("label", &PlayStats::label));
}

// Rows of the result of `controllers`.
struct ControllerInfo {
  std::uint32_t index = 0;
  std::string uuid;
  std::string name;
  std::string kind;   // "Ds3", "Ds4", "Ds5", "Xbox", "Standard", "Unknown"
  std::string label;  // "DualShock 3", …, "Unknown"
  bool connected = true;
  std::optional<std::uint8_t> battery;  // always written; null when unknown
};
constexpr auto json_shape(json::Tag<ControllerInfo>) {
  return json::record("ControllerInfo", json::req("index", &ControllerInfo::index),
                      json::req("uuid", &ControllerInfo::uuid), json::req("name", &ControllerInfo::name),
                      json::req("kind", &ControllerInfo::kind), json::req("label", &ControllerInfo::label),
                      json::req("connected", &ControllerInfo::connected),
                      json::def("battery", &ControllerInfo::battery));
}

// Rows of the result of `lan_devices`.
struct LanDevice {
  std::string id;  // grouped display form, "" without a device id
  bool has_id = false;
  std::string name;
  std::string addr;
  std::string platform;
};
constexpr auto json_shape(json::Tag<LanDevice>) {
  return json::record("LanDevice", json::req("id", &LanDevice::id), json::req("has_id", &LanDevice::has_id),
                      json::req("name", &LanDevice::name), json::req("addr", &LanDevice::addr),
                      json::req("platform", &LanDevice::platform));
}

// Result of `drag_caps`.
struct DragCaps {
  bool drag_out = false;
};
constexpr auto json_shape(json::Tag<DragCaps>) {
  return json::record("DragCaps", json::req("dragOut", &DragCaps::drag_out));
}

enum class Grant { Granted, Denied, Unknown, Restart, Missing };
constexpr auto json_shape(json::Tag<Grant>) {
  return json::names("Grant", json::name(Grant::Granted, "granted"), json::name(Grant::Denied, "denied"),
                     json::name(Grant::Unknown, "unknown"), json::name(Grant::Restart, "restart"),
                     json::name(Grant::Missing, "missing"));
}

}  // namespace quillory::events
