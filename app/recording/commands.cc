#include "app/recording/commands.h"

#include "app/logging/logging.h"
#include "app/recording/recording.h"

namespace quillory::recording {

void install_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_sync("recording_reveal", [](const commands::Call& call) -> commands::Result {
    auto shown = reveal(call.arg<std::string>("path"), folder(), logging::open_dir);
    return shown ? commands::ok_null() : commands::fail(shown.error());
  });
}

}  // namespace quillory::recording
