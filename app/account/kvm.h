#pragma once

// A NanoKVM-Pro board joins the account as a machine of its own: the app
// signs in to the board's web API, installs the device-side package on it by
// a shell script that the board runs, registers the board with the account
// server and starts the installed service by a second script. This header
// holds the text helpers that build those scripts and read their output;
// the board client and the enrolment are declared below them.
//
//   auto host = kvm::kvm_host("  https://192.168.1.7:8443/admin ");   // "192.168.1.7:8443"
//   auto script = kvm::install_script(package, setup_json, server);
//   if (auto proof = kvm::marked(output, "QUILLORY_PROOF")) …
//   fail("The install on the KVM failed:\n" + kvm::tail(output));
//
// The scripts run as root on the board. Every value from outside (the
// server address, the user's e-mail) reaches bash inside single quotes
// (shell_quote), and the setup JSON and the machine token go on the standard
// input of the command that reads them, in a here-document whose delimiter
// is quoted, so that none of them can change what a line does.
//
// Thread-safety: pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillory::account::kvm {

// The board address as the user typed it, reduced to host and optional port:
// white space around it, a leading "https://" or "http://" (lower case only)
// and everything from the first "#", "/" or "?" on go. None when the rest is
// empty or holds a character other than an ASCII letter or digit, "-", ".",
// ":", "[" or "]".
std::optional<std::string> kvm_host(std::string_view typed);

// `text` as one bash word that stands for exactly these bytes: in single
// quotes, each single quote inside written as '\''. "" gives ''.
std::string shell_quote(std::string_view text);

// Two lower-case hex digits per byte, in order.
std::string hex(std::span<const std::uint8_t> bytes);

// The rest of the first line of `text` that begins with `marker` (byte for
// byte, at the very start of the line), white space around it removed; none
// when no line does. Lines end at line feeds, a carriage return before one
// is not part of the line, the last line needs no line feed.
std::optional<std::string> marked(std::string_view text, std::string_view marker);

// How many lines tail() keeps: enough to show why a script stopped.
inline constexpr std::size_t kTailLines = 4;
// The last kTailLines lines of `text` (split as marked() splits) that are
// not blank, unchanged, joined by line feeds; "" when there are none.
std::string tail(std::string_view text);

// The script that installs `package` (a gzip tar of quillory-service, lib/
// and quillory-kvm.service) into /opt/quillory, stores `setup_json` with
// kvm-setup, and prints the lines "QUILLORY_PROOF <json>" (the key proof for
// `server`) and "QUILLORY_CHECK <json>" (the board's self-test), or
// "QUILLORY_FAILED" after the output of the first command that failed. It
// always exits 0. `setup_json` must be one line of JSON.
std::string install_script(std::span<const std::uint8_t> package, std::string_view setup_json,
                           std::string_view server);

// The script that enrols the installed service with `server` for `email`,
// handing it `token` on its standard input, then enables and restarts the
// unit and prints "QUILLORY_STATE <state>" (or "QUILLORY_FAILED"). `token`
// must hold no line break.
std::string enroll_script(std::string_view server, std::string_view email, std::string_view token);

}  // namespace quillory::account::kvm
