#pragma once

// The session password's rotation with its announcement: a replaced password
// is told to every window as the "session-password" event.
//
//   if (state::try_consume_otp(app, state, code)) admit();
//
// Thread-safety: any thread (the event is posted to the GTK main thread).

#include <string_view>

#include "app/shared/state/state.h"

namespace quillory::shell {
class App;
}

namespace quillory::state {

// Gives a set session password a fresh value and tells every window
// ("session-password"); with no password set does nothing.
void rotate_session_password(shell::App& app, AppState& state);

// True when `code` is the session password (hyphens and letter case aside);
// the password is then used up: replaced, and every window told.
bool try_consume_otp(shell::App& app, AppState& state, std::string_view code);

}  // namespace quillory::state
