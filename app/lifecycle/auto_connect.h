#pragma once

// The auto-connect target given on the command line, and the process-wide
// write-once cell that holds it for the set-up hook and the web UI.
//
//   quillory --connect 123456789 --connect-pw 'pw' --mode game --no-fullscreen
//
//   auto target = quillory::lifecycle::auto_connect(args);  // nothing without --connect <id>
//   quillory::lifecycle::scrub_secret_args(argc, argv);      // the password leaves the argument vector
//   quillory::lifecycle::set_auto_connect_target(target);
//
// Options are whole arguments compared byte for byte ("--connect=1" is not
// one); the first occurrence of a valued option wins, and an argument taken as
// a value is still read as an option itself. The password is never logged.
// Thread-safety: the cell is written once before the shell starts, read from
// any thread afterwards.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace quillory::lifecycle {

struct AutoConnect {
  std::string id;
  std::string pw;  // empty when --connect-pw is missing
  std::string mode;  // "game" or "remote"
  bool nofullscreen = false;
};

// Over every argument, the program name included.
std::optional<AutoConnect> auto_connect(const std::vector<std::string>& args);

// Overwrites, in place, the value after every "--connect-pw" so that the
// password no longer shows in the process's command line.
void scrub_secret_args(int argc, char** argv);

// Fills the cell; only the first call counts. Returns whether this call did.
bool set_auto_connect_target(std::optional<AutoConnect> target);
// The cell's content: nothing before it is filled or when it holds no target.
const std::optional<AutoConnect>& auto_connect_target();

// `AutoConnect` as the UI reads it (`auto_connect_target`): id, pw, mode, nofullscreen.
struct AutoConnectView {
  std::string id;
  std::string pw;
  std::string mode;
  bool nofullscreen = false;
};
constexpr auto json_shape(quillory_base::json::Tag<AutoConnectView>) {
  namespace json = quillory_base::json;
  return json::record("AutoConnect", json::req("id", &AutoConnectView::id), json::req("pw", &AutoConnectView::pw),
                      json::req("mode", &AutoConnectView::mode),
                      json::req("nofullscreen", &AutoConnectView::nofullscreen));
}

// The answer of the `auto_connect_target` command: nothing, and the marker
// deleted, when ".skip-autoconnect" lies beside `config_path`; else `recorded`.
std::optional<AutoConnectView> auto_connect_target(const std::filesystem::path& config_path,
                                                   const std::optional<AutoConnect>& recorded);

}  // namespace quillory::lifecycle
