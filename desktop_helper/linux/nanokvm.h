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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/short_names.h"
#include "desktop_helper/linux/nanokvm/devices.h"

namespace quillory_desktop_helper::linux::nanokvm {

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

// The self-tests: each prints one line and fails only where said.
//
// kvm-check: 3 s of the board's H.264 stream (frames, key frames, fps,
// kbps, `error` when it did not open), the three HID gadget devices and the
// capture size. Fails when the login cannot be read.
std::expected<void, std::string> check(const std::filesystem::path& dir, const Devices& devices = {});
// kvm-shot [file] (its name beside the shot module): one key frame through decode, scale (at most 1280 wide)
// and JPEG into `file` (default kShotFile), with the time of each stage.
inline constexpr const char kShotFile[] = "/tmp/quillory-kvm-shot.jpg";
std::expected<void, std::string> take_shot(const std::filesystem::path& dir, std::optional<std::string_view> file,
                                           const Devices& devices = {});
// kvm-audio [seconds]: records the USB speaker while a tone plays into the
// USB microphone; device failures are reported in the output. Never fails.
std::expected<void, std::string> audio_check(std::optional<std::string_view> seconds, const Devices& devices = {});
// kvm-audio-on: the board's microphone on and the USB speaker added
// (uac::turn_on); prints whether both are ready.
std::expected<void, std::string> audio_on(const std::filesystem::path& dir, const Devices& devices = {});

// The seconds of kvm-audio: an unsigned decimal (one leading "+"), 0 → 1,
// above 60 → 60; 3 when absent or anything else.
std::uint64_t audio_seconds(std::optional<std::string_view> text);
// Sample k of the test tone: 440 Hz, amplitude 8192, truncated toward zero.
std::int16_t tone_sample(std::uint64_t k);

}  // namespace quillory_desktop_helper::linux::nanokvm
