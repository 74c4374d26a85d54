#pragma once

// The table of every command the web UI can call: exact name, mode, whether
// it acts on the calling window, its JSON arguments in extraction order (key,
// JSON type, optional), the kind of its error value, what it returns and the
// app module that owns its body. The dispatcher routes and checks calls from
// this one table.
//
//   const CommandSpec* spec = commands::find_command("set_play_fps");
//   spec->mode == Mode::Async; spec->arguments()[1].key == "fps";
//
// Thread: immutable data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillory::commands {

enum class Mode : std::uint8_t {
  Sync,   // arguments and body on the GTK main thread, reply before dispatch returns
  Async,  // arguments and body in a task of the async runtime
};

enum class ErrorKind : std::uint8_t {
  Text,      // the error value is a JSON string
  CmdError,  // the error value is the account error object
};

// The JSON an argument accepts.
enum class ArgType : std::uint8_t {
  String,
  Bool,
  Number,  // any JSON number, as a double
  U8,
  U16,
  U32,
  U64,
  I32,
  I64,
  StringArray,
  U8Array,    // integers 0-255
  Number4,    // exactly four numbers
  StringMap,  // an object whose values are strings
  Json,       // any value, null included
  Config,     // the configuration object
  StreamCfg,  // the host stream settings object
  RectArray,  // drag rectangles
  AnnotMsg,   // an annotation message
};

struct ArgSpec {
  std::string_view key;  // camelCase member of the payload object
  ArgType type = ArgType::Json;
  bool optional = false;  // absent and null both mean "not given"
};

// The largest number of JSON arguments of any command.
inline constexpr std::size_t kMaxArgs = 12;

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Async;
  bool calling_window = false;  // acts on the window of the calling web view
  std::uint8_t arg_count = 0;
  ErrorKind error = ErrorKind::Text;
  std::string_view result;  // what a success returns, for readers of the table
  std::string_view owner;   // the app module whose commands own the body ("session_cmds")
  ArgSpec args[kMaxArgs] = {};

  std::span<const ArgSpec> arguments() const { return {args, arg_count}; }
};

inline constexpr std::size_t kCommandCount = 209;
inline constexpr std::size_t kSyncCount = 44;
// Every name is this long or longer / shorter, so other lengths are refused
// before any comparison.
inline constexpr std::size_t kMinNameLength = 6;
inline constexpr std::size_t kMaxNameLength = 30;

// All commands in their fixed order, grouped by the module that owns them.
std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte: case-sensitive, no
// trimming, no prefixes), or nullptr. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// The position of `spec` in command_table().
std::size_t index_of(const CommandSpec& spec);

}  // namespace quillory::commands
