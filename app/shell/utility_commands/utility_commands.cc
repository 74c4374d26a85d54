#include "app/shell/utility_commands/utility_commands.h"

namespace quillory::utility_commands {

void install_utility_commands(commands::Dispatcher& d) {
  install_settings_commands(d);
  install_peer_commands(d);
  install_password_commands(d);
  install_log_commands(d);
  install_platform_commands(d);
  install_encoder_commands(d);
  install_audio_source_commands(d);
  install_controller_setting_commands(d);
}

}  // namespace quillory::utility_commands
