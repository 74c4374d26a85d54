#pragma once

// The NanoKVM board's login file and the one-shot set-up commands of
// quillory-service on the board: kvm-setup stores and tests the login of the
// board's own web API, kvm-proof proves the machine key to an account
// server, kvm-enroll stores the enrolment with the machine token read from
// standard input, kvm-status reports version, key and enrolment.
//
//   if (auto r = nanokvm::setup(unix::kStateDir); !r) fail(r.error());   // printed {"ok":true}
//   auto config = nanokvm::load(dir);                                      // nanokvm.json
//
// Each command prints exactly one line on success (a compact JSON object,
// keys in ascending byte order) and nothing on standard output on failure;
// the program entry prints the error. Nothing here logs: the callers are
// programs reading that one line. Neither the password nor the token appears
// in any output or error text.
//
// run() is the --kvm mode itself: the unattended host of the attached
// computer, served through the board (nanokvm/backend.h).
//
// Thread-safety: each command runs on the calling thread (the process's main
// thread) and blocks on its one network exchange.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "desktop_helper/linux/nanokvm/devices.h"

namespace quillory_desktop_helper::linux::nanokvm {

namespace json = quillory_base::json;

// The board's web login, "nanokvm.json" in the state directory (0600,
// pretty-printed, no line feed after the closing brace).
struct Config {
  std::string user;
  std::string password;
  std::string name;  // how the attached computer is shown; empty: the board's host name
};
constexpr auto json_shape(json::Tag<Config>) {
  return json::record("Config", json::req("user", &Config::user), json::req("password", &Config::password),
                      json::def("name", &Config::name));
}

inline constexpr const char kConfigFile[] = "nanokvm.json";
inline constexpr const char kConfigTemp[] = "nanokvm.tmp";
// Standard input is read up to this many bytes; anything beyond is not read,
// so a longer login fails to parse.
inline constexpr std::size_t kMaxInput = 65536;
inline constexpr const char kNotMachineToken[] = "the token on stdin is not a machine token";

// The Config of "nanokvm.json" in `dir`: the file system's text when it
// cannot be read, the JSON reader's (with line and column) when it does not
// parse ("missing field `password` at line 1 column 17").
std::expected<Config, std::string> load(const std::filesystem::path& dir);

// The Config in `text`, under the rules of load().
std::expected<Config, std::string> read_config(std::string_view text);

// kvm-setup: the login from standard input, tested with a sign-in to the
// board, then written to "nanokvm.json" (the directory 0700, the file 0600,
// replaced in one step); prints {"ok":true}. A refused or failed sign-in,
// input that does not parse or is not UTF-8 leave the old file as it was.
std::expected<void, std::string> setup(const std::filesystem::path& dir);

// kvm-proof <server>: the machine's proof for the account server; prints
// {"proof":{"challenge":…,"mac":…},"public_key":"<64 hex digits>"}. A 401
// fails with "the account does not know this machine".
std::expected<void, std::string> proof(const std::filesystem::path& dir, std::string_view server);

// kvm-enroll <server> <user>: the machine token from standard input
// (surrounding white space removed) is stored with the server and the user,
// hosting on; prints {"ok":true}. A token shorter than its prefix or with
// another prefix fails with kNotMachineToken before the store is opened.
std::expected<void, std::string> enroll(const std::filesystem::path& dir, std::string_view server,
                                        std::string_view user);

// kvm-status: prints {"enrolled","nanokvm_account","public_key","server",
// "user","version"}; needs no network. "nanokvm_account" says whether
// "nanokvm.json" exists, whatever it holds.
std::expected<void, std::string> status(const std::filesystem::path& dir);

// The name shown for the attached computer: the login's `name` trimmed,
// else the content of `hostname_file` trimmed, else kDefaultHostName.
std::string host_name_for(const Config& config, const std::filesystem::path& hostname_file = "/etc/hostname");
inline constexpr const char kDefaultHostName[] = "NanoKVM";

// --kvm: as root, opens the machine store in `dir`, loads the board login,
// starts the unattended host with the NanoKVM back-end and the self-update,
// logs "kvm: ready" (version, machine, enrolled) and never returns. Fails,
// before any thread starts, with kMustBeRoot (the state directory left
// untouched), the store's error, or "no NanoKVM account in <path> (<why>);
// run `quillory-service kvm-setup`". Nothing of it waits for the board.
std::expected<void, std::string> run(const std::filesystem::path& dir, Devices devices = {});

}  // namespace quillory_desktop_helper::linux::nanokvm
