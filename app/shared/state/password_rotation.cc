#include "app/shared/state/password_rotation.h"

#include <string>

#include "app/shared/events/events.h"

namespace quillory::state {
namespace {

Announce announce_to(shell::App& app) {
  return [&app](const std::string& password) { (void)events::emit(app, "session-password", password); };
}

}  // namespace

void rotate_session_password(shell::App& app, AppState& state) {
  state.one_time_password.rotate(announce_to(app));
}

bool try_consume_otp(shell::App& app, AppState& state, std::string_view code) {
  return state.one_time_password.try_consume(code, announce_to(app));
}

}  // namespace quillory::state
