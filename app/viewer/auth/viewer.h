#pragma once

// The viewer's side of a host's admission: once the encrypted session stands,
// offer a password when there is one, else decline the password step and let
// the host's user approve; when the host asks for a password, prompt the user
// and keep listening to the host meanwhile, so that an approval on the host
// ends the wait at once.
//
//   auto out = co_await rt::timeout(clock, auth::kPlayAuthLimit,
//       auth::client_authenticate(transport, {.protocol = v, .host_key_checked = c.host_key_checked},
//                                 label, {saved_pw, /*saved=*/true}, std::nullopt,
//                                 auth::app_prompter(app, state)));
//   if (auto* ok = std::get_if<auth::Accepted>(&*out); ok && ok->typed && ok->typed != saved_pw)
//     peer_passwords::replace(state, id, *ok->typed);
//
//   auto once = co_await auth::authenticate_once(transport, peer, {pw, false});   // no prompts
//
// Protocol 6 and later prove the password with the exchange of
// core/service/auth.h (PakeStart … PakeConfirm), which never reveals it; the
// old protocol sends it as plain `Auth`. A saved password is therefore never
// sent as `Auth` to a host whose key the handshake did not check (a direct
// target, or a device id with neither pin nor account key): the first `Auth`
// goes out empty and the user is prompted when the host asks, so a man in the
// middle answering with the old protocol cannot collect saved passwords
// unattended. A password given by the caller or typed by the user is sent as
// asked.
//
// Both run inside the caller's task and bound nothing themselves: callers
// apply their own limit (kPlayAuthLimit, kOnceAuthLimit); cancelling them
// withdraws the open prompt. The Transport must outlive the call; it must be
// the session's only receiver meanwhile. The prompter's functions are called
// from the authenticating task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/shared/auth/approval.h"
#include "base/rt/sync.h"
#include "core/service/transport.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::auth {

// The remote play's limit on its authentication (the user may have to type).
inline constexpr std::chrono::seconds kPlayAuthLimit{40};
// The limit of the non-interactive connects (terminal, port forward).
inline constexpr std::chrono::seconds kOnceAuthLimit{60};

// What the viewer knows of the session it authenticates on.
struct HostSession {
  std::uint8_t protocol = 6;      // negotiated version: 5 or less is the old password step
  bool host_key_checked = false;  // the handshake demanded the host's pinned or account key
};

// The password to offer first; empty for none.
struct InitialPassword {
  std::string text;
  bool saved = false;  // from the saved peer passwords, not given by the caller or typed
};

// How client_authenticate asks its user for a password.
struct Prompter {
  // Opens a prompt for the peer label: its id and the receiver of the answer
  // (none: cancelled by the user).
  std::function<std::pair<std::uint64_t, quillory_base::rt::OneshotReceiver<PasswordReply>>(std::string_view peer)>
      open;
  // Withdraws the prompt `id`; a later answer to it is dropped.
  std::function<void(std::uint64_t id)> cancel;
};

// The app's prompter: open_pw_prompt with `app` (the UI event auth-prompt)
// on AppState's pending password replies and prompt id counter; cancelling
// removes the pending entry. Both must outlive the authentications.
Prompter app_prompter(shell::App& app, state::AppState& state);

// Outcomes of client_authenticate.
struct Accepted {
  std::optional<std::string> typed;  // the password the user typed last, to be saved by the caller
  bool operator==(const Accepted&) const = default;
};
struct Denied {
  bool operator==(const Denied&) const = default;
};
struct Failed {
  std::string error;  // the connection error's display text
  bool operator==(const Failed&) const = default;
};
using ClientOutcome = std::variant<Accepted, Denied, Failed>;

// Outcomes of authenticate_once.
struct Authenticated {
  bool operator==(const Authenticated&) const = default;
};
struct NeedsPassword {  // the host wants a secret this call cannot give
  bool operator==(const NeedsPassword&) const = default;
};
using OnceOutcome = std::variant<Authenticated, NeedsPassword, Denied, Failed>;

// The interactive authentication of a remote play. `label` names the host in
// the prompt; `link_id`, when present, makes the initial password the secret
// of that session link. Denied: the host refused, the session ended, or the
// user cancelled a prompt. Failed: a send failed, or the exchange broke.
boost::asio::awaitable<ClientOutcome> client_authenticate(quillory_core::service::Transport& t, HostSession host,
                                                          std::string label, InitialPassword initial,
                                                          std::optional<std::string> link_id, Prompter prompter);

// The non-interactive authentication of connections that cannot ask: one
// offer, and one retry of a one-time-looking password as the permanent one.
// Denied covers a closed session as well.
boost::asio::awaitable<OnceOutcome> authenticate_once(quillory_core::service::Transport& t, HostSession host,
                                                      InitialPassword initial);

}  // namespace quillory::auth
