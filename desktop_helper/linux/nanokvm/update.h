#pragma once

// The board's self-update: quillory-service --kvm fetches a small signed
// manifest from the update server two minutes after start and then every
// six hours, and when it names a newer version downloads the package,
// proves it (SHA-256 and a minisign signature by the update key) before a
// byte of it is written, unpacks it with tar, runs the new program once
// (kvm-status must answer with the manifest's version), waits until no
// viewer is watching the attached computer, swaps program, library folder
// and unit into place (the previous program and library folder kept as
// ".prev") and ends the process so that the service manager starts the new
// program.
//
//   update::spawn(unix::kStateDir);                      // "kvm-update", or off by QUILLORY_KVM_AUTO_UPDATE=0
//   ++update::LIVE;  … stream to a viewer …  --update::LIVE;
//
//   auto r = co_await update::check(settings, manifest_url, install_dir, state_dir);   // one pass, for tests
//
// Every failure is a text, logged as "kvm update: failed" by the loop; the
// running service is never stopped by a failed update.
//
// Thread-safety: the pass runs on the "kvm-update" thread's own runtime and
// shares only LIVE (atomic) with the rest of the process; the free functions
// are pure or touch only the folders they are given.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory_desktop_helper::linux::nanokvm::update {

// KVM capturers alive now (a viewer is streaming the attached computer):
// while it is not zero nothing is downloaded or installed.
extern std::atomic<std::size_t> LIVE;

// The manifest served at the manifest URL.
struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;  // base64 of a whole minisign signature file; empty: unsigned
};
constexpr auto json_shape(json::Tag<Manifest>) {
  return json::record("Manifest", json::req("version", &Manifest::version), json::req("url", &Manifest::url),
                      json::req("sha256", &Manifest::sha256), json::def("signature", &Manifest::signature));
}

// "update.json" in the state directory: the manifest version last installed.
struct State {
  std::string installed;
};
constexpr auto json_shape(json::Tag<State>) { return json::record("State", json::def("installed", &State::installed)); }

inline constexpr const char kStateFile[] = "update.json";
inline constexpr const char kWorkFolder[] = ".update";
inline constexpr const char kProgram[] = "quillory-service";
inline constexpr const char kLib[] = "lib";
inline constexpr const char kUnitName[] = "quillory-kvm.service";
inline constexpr const char kUnitPath[] = "/etc/systemd/system/quillory-kvm.service";
inline constexpr const char kManifestPath[] = "/kvm/latest.json";

// The timings and limits of the loop; tests shorten them.
struct Settings {
  std::chrono::seconds first_delay{120};
  std::chrono::seconds period{21600};  // from the end of one pass to the next
  std::chrono::seconds idle_poll{60};  // while LIVE is not zero
  std::size_t max_package = 64 * 1024 * 1024;  // exactly this many bytes pass
  std::chrono::seconds manifest_limit{30};
  std::chrono::seconds package_limit{300};
  std::chrono::seconds connect_limit{10};
  // The trial kvm-status: a new program that hangs must not hold the update.
  std::chrono::seconds trial_limit{60};
  std::string current_version;  // empty: this program's
  // The update key (a minisign public key line or file); none: the built-in
  // one. An empty key (the built-in one of a build without a key) makes
  // every package unsigned: such a build cannot update itself.
  std::optional<std::string> signing_key;
  std::filesystem::path unit = kUnitPath;
  quillory_base::rt::Clock* clock = nullptr;  // none: the system clock
};

// The outcome of one pass that did not fail.
struct NothingToDo {};
struct Installed {
  std::string version;
};
using Outcome = std::variant<NothingToDo, Installed>;

// The message of a pass, and the info line once at start, of a build
// without an update key.
inline constexpr const char kNoKey[] = "this build has no update key";
inline constexpr const char kNoKeyLine[] = "kvm update: off (this build has no update key)";

// Reads QUILLORY_KVM_AUTO_UPDATE ("0" exactly: off, logged once), looks for
// the built-in update key (none: off, kNoKeyLine logged once) and reads
// QUILLORY_KVM_UPDATE_URL (the manifest URL, unchanged; else the update
// server's "/kvm/latest.json") and starts the "kvm-update" thread running
// run(), owned by the caller for the life of the process (dropping it
// cancels the loop). None when off or without a program path.
std::optional<quillory_base::rt::Thread> spawn(const std::filesystem::path& state_dir);

// The update key of `settings`: its own, else the built-in one; empty when
// this build has none.
std::string_view signing_key(const Settings& settings);

// The loop: first_delay, then check() every period; ends the process with
// status 0 after an installation. Without an update key it logs kNoKeyLine
// and returns at once, asking the update server nothing; otherwise it never
// returns.
boost::asio::awaitable<void> run(Settings settings, std::string manifest_url, std::filesystem::path install_dir,
                                 std::filesystem::path state_dir);

// One pass: key present (else kNoKey, before any request), manifest,
// decision, site, signature present, idle, download, size, proof, unpack,
// trial, idle, install, state.
boost::asio::awaitable<std::expected<Outcome, std::string>> check(const Settings& settings, std::string manifest_url,
                                                                   std::filesystem::path install_dir,
                                                                   std::filesystem::path state_dir);

// Completes once LIVE reads zero, looking every `poll` on `clock`.
boost::asio::awaitable<void> wait_idle(std::chrono::seconds poll);
boost::asio::awaitable<void> wait_idle(quillory_base::rt::Clock& clock, std::chrono::seconds poll);

// The client of the passes: "Quillory-kvm/<version>", the system's trust
// roots, the connect limit of `settings`.
http::Client client(const Settings& settings);

// Three dot-separated unsigned 64-bit decimal numbers, surrounding white
// space removed, each optionally behind one "+"; anything else is none.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);
// Whether `manifest` parses, is above `current` and is not `installed`
// (both trimmed, compared byte for byte).
bool wanted(std::string_view manifest, std::string_view current, std::string_view installed);
// The URL up to the first "/" after "https://" or "http://" (lower case
// only), the whole URL when there is none; none for another scheme.
std::optional<std::string_view> origin(std::string_view url);
// Both have an origin and they are equal, ASCII case ignored.
bool same_origin(std::string_view a, std::string_view b);

// Strict standard base64 (canonical padding, nothing else inside) of UTF-8
// text, surrounding white space removed.
std::expected<std::string, std::string> b64_text(std::string_view text);
// The package's SHA-256 against `sha256` (trimmed, any case), then the
// minisign signature (`signature` through b64_text) by `key` (a public key
// line or file), prehashed or not.
std::expected<void, std::string> verify_with(std::span<const std::uint8_t> package, std::string_view sha256,
                                             std::string_view signature, std::string_view key);

// Writes the package into `work` (made afresh) and extracts it with tar
// (members kept inside `work`, ".." members refused); the top level must
// hold the program and the unit as regular files and lib as a folder, none
// of them a link.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> package, const std::filesystem::path& work);
// Runs the new program with kvm-status (LD_LIBRARY_PATH its lib) within
// `limit`; it must exit 0 and report `version`.
std::expected<void, std::string> try_binary(const std::filesystem::path& work, std::string_view version,
                                            std::chrono::seconds limit);
// Moves lib, the program and the unit into place, keeping lib.prev and
// quillory-service.prev; systemctl daemon-reload only for a changed unit.
std::expected<void, std::string> install(const std::filesystem::path& install_dir, const std::filesystem::path& work,
                                         const std::filesystem::path& unit);

// update.json; a missing or broken one is an empty State.
State load_state(const std::filesystem::path& state_dir);
// Replaces update.json through a temporary file and a rename; failures ignored.
void save_state(const std::filesystem::path& state_dir, const State& state);

}  // namespace quillory_desktop_helper::linux::nanokvm::update
