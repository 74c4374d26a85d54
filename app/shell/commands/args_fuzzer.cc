// Argument checking of every command against arbitrary call payloads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/ipc_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quillory_base::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillory::shell::IpcPayload payload;
  json::Error error;
  if (!json::read_into(text, payload.value, &error)) return 0;
  for (const auto& spec : quillory::commands::command_table()) {
    for (const auto& arg : spec.arguments()) (void)quillory::commands::check_arg(spec, arg, payload);
  }
  (void)quillory::shell::origin_of(text);
  (void)quillory::shell::event_name_error(text);
  return 0;
}
