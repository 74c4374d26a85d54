#pragma once

// The host's list of connected viewers and the view-only switch.
//
//   auto rows = connections::list_connections(state);          // one ConnRow per ConnInfo
//   auto done = connections::set_view_only(state, host_env.preauth(), sid, true);   // error: "the session is not connected"
//   bool v = *connections::play_view_only(state, play_id);
//   connections::ChatAttention chat;                           // the host environment's
//   chat.notify(app);                                          // at most one attention request per 10 s
//
// connections::install_commands(dispatcher, host_env.preauth()) gives
// list_connections, set_view_only and play_view_only their bodies.
// Thread-safety: any thread; one AppState lock at a time, never across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/auth/preauth.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}
namespace quillory::commands {
class Dispatcher;
}

namespace quillory::connections {

// One row of the list; name, avatar and client_id are null when unknown.
struct ConnRow {
  std::uint64_t sid = 0;
  std::string peer;
  std::uint64_t since_ms = 0;
  state::ConnMode mode = state::ConnMode::Remote;
  bool view_only = false;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<std::string> client_id;
  bool operator==(const ConnRow&) const = default;
};
constexpr auto json_shape(json::Tag<ConnRow>) {
  return json::record("ConnRow", json::req("sid", &ConnRow::sid), json::req("peer", &ConnRow::peer),
                      json::req("since_ms", &ConnRow::since_ms), json::req("mode", &ConnRow::mode),
                      json::req("view_only", &ConnRow::view_only), json::def("name", &ConnRow::name),
                      json::def("avatar", &ConnRow::avatar), json::def("client_id", &ConnRow::client_id));
}

inline constexpr const char kNotConnected[] = "the session is not connected";
// At most one attention request per this, whatever the number of sessions.
inline constexpr std::chrono::seconds kChatAttentionGap{10};

std::vector<ConnRow> list_connections(state::AppState& state);

// Stores `on` (raising the revision when it changes), wakes the session's
// policy watch, offers SessionPolicy to the viewer without waiting, keeps a
// pre-authorised reconnect view-only when `on` (in `preauth`, the host's
// approved-peer memory), and notes the change for the audit trail.
std::expected<void, std::string> set_view_only(state::AppState& state, auth::preauth::Table& preauth, std::uint64_t sid,
                                               bool on);

// The view-only flag of a play, from the last SessionPolicy its host sent.
std::expected<bool, std::string> play_view_only(state::AppState& state, std::uint64_t play_id);

// The host user's attention for incoming chat lines, one for all of the
// host's sessions (the app's is its host environment's: HostEnv::notify_chat).
class ChatAttention {
 public:
  explicit ChatAttention(quillory_base::rt::Clock& clock = quillory_base::rt::system_clock()) : clock_(clock) {}
  ChatAttention(const ChatAttention&) = delete;
  ChatAttention& operator=(const ChatAttention&) = delete;

  // Asks for the user's attention on the main window for an incoming chat
  // line, unless one was asked for less than kChatAttentionGap ago; true when
  // asked now. The attention request itself is a stand-in that does nothing
  // until the shell offers it.
  bool notify(shell::App* app) {
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.now();
      if (at_ && now - *at_ < kChatAttentionGap) return false;
      at_ = now;
    }
    request_attention(app);
    return true;
  }

 private:
  // The desktop's attention request on the main window; a no-op until the shell has one.
  static void request_attention(shell::App*) {}

  quillory_base::rt::Clock& clock_;
  std::mutex mu_;
  std::optional<quillory_base::rt::Clock::time_point> at_;  // guarded by mu_
};

// `preauth` outlives the dispatcher's commands.
void install_commands(commands::Dispatcher& dispatcher, auth::preauth::Table& preauth);

}  // namespace quillory::connections
