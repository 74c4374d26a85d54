#include "app/host/recording/commands.h"

#include "app/host/recording/host_side.h"

namespace quillory::recording::host_side {

void install_commands(commands::Dispatcher& dispatcher, Recordings& recordings) {
  dispatcher.set_sync("host_recordings", [recordings = &recordings](const commands::Call&) -> commands::Result {
    return commands::ok(recordings->host_recordings());
  });
}

}  // namespace quillory::recording::host_side
