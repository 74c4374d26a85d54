#pragma once

// Public tunnels: a local web service of this computer, or of one it can
// reach, published under a name the account server assigns. The server keeps
// the tunnel's name, label and Host-header setting and carries the visitors'
// traffic; the local target (host, port, TLS) never leaves this computer.
// This module keeps that local side: one record per tunnel this computer
// serves, in the state of the app lent to the account (Account::attach) and
// in tunnels.json beside config.json. Every function that reaches that state
// takes the account first.
//
//   auto target = tunnels::Target::parse("nas.local:8123");   // or the "tunnel.badTarget" text
//   tunnels::with_state(account, [&](tunnels::TunnelState& st) {
//     st.tunnels.push_back({.id = id, .host = target->host, .port = target->port, .tls = target->tls});
//     tunnels::save_state(account, st);
//   });
//   tunnels::ensure_socket(account);                            // after every sync
//   auto where = tunnels::target_of(account, open_payload);     // the carrier's lookup
//
// The list sync and the UI's commands are in tunnel_sync.h, the tunnel socket
// and its stream carrier in tunnels/carry.h.
//
// A record belongs to the user U when its `user` is empty or equal to U;
// every lookup for the signed-in user (account::user_id) uses that rule.
// Without a signed-in user no record is looked up, the socket stops and the
// service is handed an empty list.
//
// tunnels.json is an owner-only file written atomically (fsutil); reading is
// lenient about members it does not know and silent about a file that does
// not read (the state starts empty and the next save replaces it).
//
// The state is made with the lending and goes with its Attachment, which
// also cancels its socket task. While no app is lent (before the start, and
// on the way out once the account has taken the app back) each with_state
// works on the records read from tunnels.json for that call alone.
//
// Thread-safety: every function may be called from any thread. One mutex
// guards the whole TunnelState; each operation holds it for one short section
// that never waits for the network (the file is read and written inside it,
// so writes never overlap). UI events, set_socket and the cancellation of a
// socket task happen after it is released. It is a leaf with respect to the
// account lock: the account's state is read before it is taken or inside it,
// never the other way round.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "desktop_helper/protocol/protocol.h"
#include "proto/tunnel/frame.h"

namespace quillory::account {
class Account;
}

namespace quillory::account::tunnels {

inline constexpr std::string_view kFileName = "tunnels.json";

// The longest host text a target may have, in bytes.
inline constexpr std::size_t kMaxHostBytes = 253;
// Labels are cut to this many characters.
inline constexpr std::size_t kMaxLabelChars = 80;

// One local target.
struct Target {
  std::string host;  // ASCII lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  bool tls = false;  // reached with TLS over TCP (an https target)

  // What the user typed, as a target: an optional "http://" or "https://"
  // (any case; https turns TLS on), then host and port; a path, query or
  // fragment after them is ignored; a bare number is a port of "localhost";
  // the port defaults to 443 with TLS, 80 without. Refuses (with the
  // "tunnel.badTarget" text) another scheme, user information ("@"), an
  // empty or missing port after ":", a port of 0 or above 65535, a host of
  // 254 bytes or more, a host with ":" that is not an IPv6 address (also
  // "::1" without brackets, which splits into ":" and port 1), and any other
  // host byte than an ASCII letter, digit, "-", "." or "_".
  static std::expected<Target, std::string> parse(std::string_view text);
  // "http://host:port" or "https://…", IPv6 hosts in brackets; the port is
  // always written.
  std::string url() const;

  bool operator==(const Target&) const = default;
};

// The Host header the account server puts on the visitors' requests: none
// (JSON null) unless `rewrite`; else the host (bracketed when IPv6), ":" and
// the port.
std::optional<std::string> host_header(const Target& target, bool rewrite);
// A label as the server keeps it: without C0 and C1 control characters,
// trimmed, at most kMaxLabelChars characters.
std::string clean_label(std::string_view label);
// A tunnel name as the server takes it: trimmed, ASCII letters in lower
// case; none for none or a blank name.
std::optional<std::string> chosen_name(const std::optional<std::string>& name);

// The local side of one tunnel.
struct Local {
  std::string id;  // the server's id; for UUIDs the hyphenated lower-case form
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool enabled = true;
  std::string user;  // the owner's account user id; empty: made while none was known

  Target target() const { return {host, port, tls}; }
  bool operator==(const Local&) const = default;
};

// The content of tunnels.json.
struct FileData {
  std::vector<Local> tunnels;
  bool service = false;  // the background service carries the tunnels while the app is closed
  bool operator==(const FileData&) const = default;
};

// The tunnel socket's state, as the UI reads it.
enum class SocketState : std::uint8_t { Off = 0, Connecting = 1, Online = 2 };
std::string_view to_text(SocketState s);  // "off", "connecting", "online"

// The state of the lent app.
struct TunnelState {
  std::vector<Local> tunnels;
  bool service = false;
  bool loaded = false;       // tunnels.json has been read
  bool unavailable = false;  // the account server said this account has no public tunnels
  SocketState socket = SocketState::Off;
  std::optional<quillory_base::rt::Task<void>> socket_task;
  // The task that found the server without public tunnels, kept (it ends by
  // itself) until the next one takes its place or the app ends.
  std::optional<quillory_base::rt::Task<void>> ended_task;
};

namespace internal {
// The state with its mutex, as the lent app keeps it (account/internal/lent_tables.h).
struct Guarded {
  std::mutex mu;
  TunnelState state;  // guarded by mu
};
// The state of the app lent to `a`; none while no app is lent.
std::shared_ptr<Guarded> lent_state(Account& a);
// Reads tunnels.json into `st` unless that happened already.
void ensure_loaded(TunnelState& st);
// The socket tasks of `g`, taken out; for the app's end (the account's Attachment).
std::vector<quillory_base::rt::Task<void>> take_tasks(Guarded& g);
// Forgets everything of the state of the app lent to `a`, the file not read
// (tests).
void reset(Account& a);
}  // namespace internal

// Runs `step` on the state of the app lent to `a` with its mutex held, after
// reading tunnels.json when it was not read yet; returns the step's result.
// `step` must not wait, call into the network or call the functions of this
// header other than save_state.
template <class F>
decltype(auto) with_state(Account& a, F&& step) {
  const std::shared_ptr<internal::Guarded> lent = internal::lent_state(a);
  if (!lent) {
    TunnelState alone;
    internal::ensure_loaded(alone);
    return std::forward<F>(step)(alone);
  }
  std::lock_guard lock(lent->mu);
  internal::ensure_loaded(lent->state);
  return std::forward<F>(step)(lent->state);
}

// The FileData of `path`; empty on any failure (missing, unreadable, not JSON,
// a record without `id`, `host` or `port`, a port above 65535, a wrong type).
FileData load_file(const std::filesystem::path& path);
// tunnels.json as a text: pretty-printed, `user` only when not empty, no
// line feed at the end.
std::string file_text(const FileData& data);
// Writes `path` owner-only and atomically; on failure the old file stays.
std::expected<void, std::error_code> save(const std::filesystem::path& path, const std::vector<Local>& tunnels,
                                          bool service);
// Where tunnels.json lives (state::app_file).
std::filesystem::path file_path();

// The targets the service carries for `user`: the enabled records that
// belong to that user, in record order; empty without a user.
std::vector<quillory_desktop_helper::protocol::TunnelTarget> service_targets(const TunnelState& st,
                                                                          const std::optional<std::string>& user);

// Inside with_state, after a change of the records: writes tunnels.json (a
// failure is the warning "tunnels: cannot write tunnels.json", memory keeps
// the change) and, with `service` on, hands the signed-in user's targets to
// the service in the background (push_service, tunnel_sync.h).
void save_state(Account& a, TunnelState& st);

// Whether `record` stays after a sync, given the signed-in user id `user`
// (empty for none) and the server's tunnel objects; it may change the
// record (its user and enabled flag, for a tunnel of this device).
bool reconcile(Local& record, std::string_view user, const std::vector<json::Value>& server);

// The target of an enabled tunnel of the signed-in user whose id is the
// UUID form of `id` exactly; none otherwise.
std::optional<Target> target_of(Account& a, const quillory_proto::tunnel::TargetId& id);
// The target of a tunnel of the signed-in user whose id equals `id` without
// regard to ASCII case, enabled or not; none otherwise.
std::optional<Target> shared_target(Account& a, std::string_view id);
// A record belongs to the signed-in user.
bool shares_any(Account& a);
// The 16 bytes as 36 characters: lower-case hex, "-" after 8, 12, 16, 20 digits.
std::string uuid_text(const quillory_proto::tunnel::TargetId& id);

// Starts the tunnel-socket task on the app lent to `a` when the signed-in
// account (not a guest) has an enabled tunnel here and the server has not
// said it has none; a stored task is then left alone, also one that has
// ended. Otherwise aborts a stored task and sets the socket off.
void ensure_socket(Account& a);
// Records the socket state; emits "tunnels-changed" when it changed.
void set_socket(Account& a, SocketState s);
// The server has no public tunnels for this account: remembered, the
// socket task forgotten (it is ending by itself) and the socket off.
void server_has_none(Account& a);
// Sign-out: the socket task aborted, the socket off, `unavailable` forgotten,
// "tunnels-changed" emitted. The records and tunnels.json stay.
void clear(Account& a);

// "tunnels-changed" with a null payload (the account's emit hook).
void emit_changed(Account& a);

// ---- JSON shapes

inline bool empty_user(const std::string& s) { return s.empty(); }
constexpr auto json_shape(json::Tag<Local>) {
  return json::record("Local", json::req("id", &Local::id), json::req("host", &Local::host),
                      json::req("port", &Local::port), json::def("tls", &Local::tls),
                      json::def("enabled", &Local::enabled),
                      json::def("user", &Local::user).skip_if(&empty_user));
}
constexpr auto json_shape(json::Tag<FileData>) {
  return json::record("FileData", json::def("tunnels", &FileData::tunnels), json::def("service", &FileData::service));
}

}  // namespace quillory::account::tunnels
