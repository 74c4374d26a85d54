#include "app/shell/utility_commands/utility_commands.h"

#include "app/shell/utility_commands/internal/bodies.h"

namespace quillory::utility_commands {

void install_password_commands(commands::Dispatcher& d) {
  d.set_async("session_password",
              [](Call c) -> Async { co_return commands::ok(c.state().one_time_password.get()); });
  d.set_async("new_password",
              [](Call c) -> Async { co_return commands::ok(c.state().one_time_password.renew()); });
}

}  // namespace quillory::utility_commands
