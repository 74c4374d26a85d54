#pragma once

// What the command line asks for: the auto-connect target and the launch
// link, read once at the start, after which the arguments that carry a
// secret are blanked in place. run() keeps the target (AppOwners::auto_connect)
// for the set-up hook and the web UI's `auto_connect_target` command.
//
//   quillory --connect 123456789 --connect-pw 'pw' --mode game --no-fullscreen
//   quillory 'quillory://j/<link id>#<secret>'
//
//   auto line = quillory::lifecycle::take_command_line(argc, argv);  // first in main()
//   line.target;                                                     // nothing without --connect <id>
//
// Options are whole arguments compared byte for byte ("--connect=1" is not
// one); the first occurrence of a valued option wins, and an argument taken as
// a value is still read as an option itself. The password is never logged.
// Every local user can read a process's command line (/proc/<pid>/cmdline),
// and a join link may admit its holder without a password or an approval:
// neither the password nor a link stays there once it has been read.
// Thread-safety: take_command_line runs once, before any other thread starts;
// the other functions keep no state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::lifecycle {

struct AutoConnect {
  std::string id;
  std::string pw;  // empty when --connect-pw is missing
  std::string mode;  // "game" or "remote"
  bool nofullscreen = false;
};

// Over every argument, the program name included.
std::optional<AutoConnect> auto_connect(const std::vector<std::string>& args);

// Overwrites with zero bytes, in place, every argument that carries a secret:
// the value after every "--connect-pw", and every argument after the program
// name that would be a launch link if it stood alone (deep_link::from_args),
// so that none shows in the process's command line.
void scrub_secret_args(int argc, char** argv);

// The command line's requests.
struct CommandLine {
  std::optional<AutoConnect> target;  // auto_connect
  std::optional<std::string> link;    // the launch link (deep_link::from_args); its secret with it
};

// Reads `argv`, then scrubs it (scrub_secret_args) and wipes its own copy of
// the arguments. Call it first in main(), before anything that takes time
// (the GL probe can take seconds).
CommandLine take_command_line(int argc, char** argv);

// `AutoConnect` as the UI reads it (`auto_connect_target`): id, pw, mode, nofullscreen.
struct AutoConnectView {
  std::string id;
  std::string pw;
  std::string mode;
  bool nofullscreen = false;
};
constexpr auto json_shape(quillory_base::json::Tag<AutoConnectView>) {
  return json::record("AutoConnect", json::req("id", &AutoConnectView::id), json::req("pw", &AutoConnectView::pw),
                      json::req("mode", &AutoConnectView::mode),
                      json::req("nofullscreen", &AutoConnectView::nofullscreen));
}

// The answer of the `auto_connect_target` command: nothing, and the marker
// deleted, when ".skip-autoconnect" lies beside `config_path`; else `recorded`.
std::optional<AutoConnectView> auto_connect_target(const std::filesystem::path& config_path,
                                                   const std::optional<AutoConnect>& recorded);

}  // namespace quillory::lifecycle
