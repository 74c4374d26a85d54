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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/secret.h"
#include "base/json/json.h"
#include "base/net/http.h"
#include "base/rt/clock.h"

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
// and quillory-kvm.service) into /opt/quillory, refusing it before the
// running install is stopped when one of those three is a symbolic link (the
// output then names it) and changing no mode through a link inside lib; that
// stores `setup_json` with
// kvm-setup, and prints the lines "QUILLORY_PROOF <json>" (the key proof for
// `server`) and "QUILLORY_CHECK <json>" (the board's self-test), or
// "QUILLORY_FAILED" after the output of the first command that failed (the
// commands run in a subshell with `set -e`). It always exits 0. `setup_json` must be one line of JSON.
std::string install_script(std::span<const std::uint8_t> package, std::string_view setup_json,
                           std::string_view server);

// The script that enrols the installed service with `server` for `email`,
// handing it `token` on its standard input, then enables and restarts the
// unit and prints "QUILLORY_STATE <state>" (or "QUILLORY_FAILED"). `token`
// must hold no line break.
std::string enroll_script(std::string_view server, std::string_view email, std::string_view token);

// ---- the board's web API

// Bound on connecting to the board, inside each request's own bound.
inline constexpr std::chrono::seconds kBoardConnectTimeout{8};
// Bound on one board request; a script run is one request, and the install
// unpacks the whole package on a small board.
inline constexpr std::chrono::seconds kBoardRequestTimeout{180};

// The boards this app has signed in to, and the key each showed the first
// time: `known_kvms.json` in the app's configuration directory, one JSON
// object of host → 64 hex digits (the SHA-256 of the certificate's public
// key), written owner-only. A file that does not read counts as empty.
inline constexpr const char kKnownKvmsFile[] = "known_kvms.json";
// The key pinned for `host` in `file`, or none.
std::optional<http::KeyHash> known_kvm(const std::filesystem::path& file, std::string_view host);

// The writers of known_kvms.json: each holds the lock from the read to the
// save, so that two boards pinned at once keep each other's entry. The
// account's commands keep one for the app's life and hand it to every
// writer; the file is named at each call.
class KnownKvms {
 public:
  // Pins `key` for `host` in `file` (replacing an earlier pin); a failed
  // save is logged.
  void remember(const std::filesystem::path& file, std::string_view host, const http::KeyHash& key);
  // Drops the pin of `host` in `file` when it is `key` (the one the user was
  // shown), leaving every other board's as it was; the next sign-in to
  // `host` pins the key it meets then. Succeeds without writing when `host`
  // has no pin. Fails with "Quillory remembers another certificate for
  // <host> now. Nothing was forgotten." when the pin is another key, or with
  // "<file>: <why>" when the file cannot be saved.
  std::expected<void, CmdError> forget(const std::filesystem::path& file, std::string_view host,
                                       const http::KeyHash& key);

 private:
  std::mutex mu_;  // a leaf, held from a writer's read to its save
};

// CmdError::error of a sign-in refused because the board shows another key
// than its pin; its `conflict` is {"host", "pinned", "shown"} (64 hex digits
// each, "shown" null when a second look at the board failed).
inline constexpr const char kCertificateChanged[] = "kvm_certificate_changed";

// A signed-in board, for the one enrolment run that owns it: its base
// address ("https://" + host), the token the board gave and a client of its
// own whose TLS takes only the key the board showed at sign-in (the board's
// certificate is self-signed, so that key is all there is to check).
//
// Errors are CmdError::local texts. Requests go one after another; a
// NanoKvm is used by one task at a time.
class NanoKvm {
 public:
  // POST /api/auth/login {"password", "username"} on `host` (as kvm_host
  // gives it). A board known from `known_kvms` must show its pinned key, or
  // "The KVM at <host> shows another certificate than before." (error
  // kCertificateChanged) and no login is sent: only a GET of "/" without
  // credentials, to read the key the board shows now. An unknown board's key
  // is pinned there (through `pins`) once it accepts the login. Fails with
  // "The KVM at <host> does not answer (<why>).",
  // "<host> is not a NanoKVM." (no JSON answer) or "The NanoKVM refused the
  // user name or the password." (no string data.token, or a code other than
  // the integer 0).
  static boost::asio::awaitable<std::expected<NanoKvm, CmdError>> sign_in(std::string host, std::string user,
                                                                         Secret password,
                                                                         std::filesystem::path known_kvms,
                                                                         std::shared_ptr<KnownKvms> pins);

  // GET base + path: the answer's `data`, null without one; the transport
  // or JSON error's text.
  boost::asio::awaitable<std::expected<json::Value, CmdError>> get(std::string path) const;

  // Uploads `script` as `name`, runs it in the foreground and deletes it, in
  // that order; the run's log. The delete follows every accepted upload,
  // also when the run failed; a refused upload sends nothing more. Fails
  // with "The upload to the KVM failed (<why>).", "The KVM refused the
  // script: <msg or 'no reason'>", "The script did not run on the KVM
  // (<why>).", "The script failed on the KVM." (no string data.log) or a
  // JSON error's text.
  boost::asio::awaitable<std::expected<std::string, CmdError>> run_script(std::string name, std::string script) const;

  const std::string& base() const { return base_; }

 private:
  NanoKvm(std::string base, Secret token, http::Client client)
      : base_(std::move(base)), token_(std::move(token)), client_(std::move(client)) {}
  http::Header authorization() const;
  boost::asio::awaitable<std::expected<http::Response, http::TransportError>> send(http::Method method,
                                                                                 std::string path,
                                                                                 std::optional<json::Value> body) const;

  std::string base_;
  Secret token_;
  http::Client client_;
};

// ---- the enrolment

// The progress steps of add(), in their order, with the texts the UI shows.
struct Step {
  const char* step;
  const char* text;
};
inline constexpr Step kSignIn{"signin", "Sign in to the KVM"};
inline constexpr Step kPackage{"package", "Get the Quillory package for the KVM"};
inline constexpr Step kInstall{"install", "Install Quillory on the KVM"};
inline constexpr Step kAccount{"account", "Add the KVM to your account"};
inline constexpr Step kStart{"start", "Start Quillory on the KVM"};

// The largest package: the board holds it in memory as Base64 in a script.
inline constexpr std::size_t kMaxPackage = 24 * 1024 * 1024;
// Bound on each request to the update server; the package is up to 24 MiB.
inline constexpr std::chrono::seconds kDownloadTimeout{120};
// Bound on reaching the update server (resolving, connecting, the TLS
// handshake), inside kDownloadTimeout: a site that cannot be reached fails
// in seconds, while a slow transfer from one that answers keeps the whole
// kDownloadTimeout.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{3};

// Where the board's package comes from: the update server's address
// ("https://host[:port]", the manifest is its "/kvm/latest.json" and the
// package must lie on it) and the minisign public key (its base64 line)
// that signs the packages. Both are settings of the build; the key may be
// empty, and then no package but QUILLORY_KVM_PACKAGE's is taken.
struct PackageSite {
  std::string url;
  std::string signing_key;
  // The clock the download's limits run on; none: real time.
  quillory_base::rt::Clock* clock = nullptr;
};
// The site this build uses.
PackageSite default_site();

struct Package {
  std::vector<std::uint8_t> bytes;
  std::string version;  // may be empty
};

// The refusal of every package that needs a signature check when the build
// has no key to check it with.
inline constexpr std::string_view kNoUpdateKey =
    "This build of Quillory has no update key, so it cannot check a KVM package.";
// Beside a package file picked by hand: its minisign signature.
inline constexpr std::string_view kSignatureSuffix = ".minisig";

// The package for the board, the first of:
// - `picked`, a file the user chose, with its minisign signature in the
//   file of that name plus ".minisig", checked by `site.signing_key` as a
//   download is; its version is "";
// - the file QUILLORY_KVM_PACKAGE names (a developer's override, not
//   checked, logged as a warning; its version from
//   QUILLORY_KVM_PACKAGE_VERSION, else "");
// - the download that `site`'s manifest {"url", "sha256", "version",
//   "signature"} names, checked against its SHA-256 and its minisign
//   signature by `site.signing_key`.
// A file that does not read fails with "<path>: <why>"; with an empty
// `site.signing_key` the first and the last fail with kNoUpdateKey before
// anything is read or sent.
boost::asio::awaitable<std::expected<Package, CmdError>> package(PackageSite site,
                                                                std::optional<std::string> picked = std::nullopt);

// How package() chooses, for the set-up dialog to say before a run:
// {"has_key": whether `site` has a signing key, "local_file": the path
// QUILLORY_KVM_PACKAGE names or null, "site": `site.url`}.
json::Value package_source(const PackageSite& site);

// What add() works with: the inputs the command gathered.
struct AddInput {
  std::string host;  // as kvm_host gives it
  std::string user;
  Secret password;
  std::string name;    // may be empty or blank
  std::string server;  // the account server in effect
  std::string email;   // the signed-in user's, or ""
  bool allow_agent = false;
  std::optional<std::string> package_file;  // picked by the user: package()'s `picked`
};

// What add() reaches outside: the account call (authed for the app), the
// progress events, the pinned board keys and the package site.
struct AddContext {
  std::function<boost::asio::awaitable<std::expected<json::Value, CmdError>>(http::Method, std::string,
                                                                             json::Value)>
      call;
  std::function<void(const Step&)> progress;
  std::filesystem::path known_kvms;
  std::shared_ptr<KnownKvms> pins;  // required: the writers of `known_kvms`
  PackageSite site = default_site();
};

// Emits "kvm-progress" {"step", "text"} to every window through the emit
// hook of `a`; a failure is ignored.
void progress(Account& a, const Step& step);

// CmdError::local(text).
CmdError fail(std::string text);

// Installs the service on the board at `in.host` and adds the board to the
// account: {"check", "device_id", "name"}. Announces each step before it
// begins (signin, package, install, account, start); the first failure ends
// it, and what was done before stays done.
boost::asio::awaitable<std::expected<json::Value, CmdError>> add(AddInput in, AddContext context);

// The body of a script upload: one "file" part named `name` holding
// `script`, between `boundary` lines.
std::string upload_body(std::string_view boundary, std::string_view name, std::string_view script);

}  // namespace quillory::account::kvm
