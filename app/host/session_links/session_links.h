#pragma once

// Session links: one-use addresses through which someone connects to this
// computer as a viewer without knowing its password. The account server
// issues a link's id and web address; this computer makes the secret (16
// random bytes), keeps only its SHA-256 digest on disk, and hands
// "<address>#<secret>" to the UI. A viewer proves the secret by sending it as
// its password, or by a password exchange keyed with the digest.
//
//   auto view = co_await session_links::create(env, 3600, /*ask=*/true);   // session_link_create
//   …
//   if (auto claim = session_links::claim(env, typed)) {                   // an incoming viewer
//     auto r = co_await session_links::admit(env, transport, peer, *claim);
//   }
//
// The list lives in one Store per process (HostEnv::links()), loaded from
// `session_links.json` on first use and never read again; the file is
// written owner-only and atomically, pretty-printed with the keys id,
// digest, expires_at, created_at, ask, url. Secrets live only in memory and
// never reach the log.
//
// Thread-safety: every function may be called from any thread or task. The
// store's mutex is held from loading to saving (file work included) and
// never while waiting for the network or the user.

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/auth/host_env.h"
#include "app/host/auth/race.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/service/transport.h"

namespace quillory::session_links {

// Lifetimes a new link may have: 5 minutes to 7 days.
inline constexpr std::uint64_t kMinLifetimeSecs = 300;
inline constexpr std::uint64_t kMaxLifetimeSecs = 604800;
// How long a link's approval waits for the host user.
inline constexpr std::chrono::seconds kApprovalWait{60};
inline constexpr const char kFileName[] = "session_links.json";
inline constexpr const char kNoLink[] = "The account server gave no link.";

// One link, as kept in memory; the file holds all but `secret` and `claimed`.
struct Entry {
  std::string id;
  std::string digest;           // digest() of the secret
  std::uint64_t expires_at = 0;  // ms since the Unix epoch
  std::uint64_t created_at = 0;  // ms since the Unix epoch
  bool ask = false;              // the host user approves each use
  std::string url;               // the address as the account server gave it
  std::optional<std::string> secret;  // only in the run that made the link
  bool claimed = false;               // a viewer is being admitted with it
  bool operator==(const Entry&) const = default;
};
// The file's form: the six stored keys, every one required.
constexpr auto json_shape(json::Tag<Entry>) {
  return json::record("Entry", json::req("id", &Entry::id), json::req("digest", &Entry::digest),
                      json::req("expires_at", &Entry::expires_at), json::req("created_at", &Entry::created_at),
                      json::req("ask", &Entry::ask), json::req("url", &Entry::url));
}

// What the UI sees of a link; `url` carries "#<secret>" while the secret is known.
struct LinkView {
  std::string id;
  std::optional<std::string> url;
  std::uint64_t expires_at = 0;
  std::uint64_t created_at = 0;
  bool ask = false;
  bool operator==(const LinkView&) const = default;
};
constexpr auto json_shape(json::Tag<LinkView>) {
  return json::record("LinkView", json::req("id", &LinkView::id), json::req("url", &LinkView::url),
                      json::req("expires_at", &LinkView::expires_at), json::req("created_at", &LinkView::created_at),
                      json::req("ask", &LinkView::ask));
}

LinkView view(const Entry& entry);

// True for exactly 22 bytes of A–Z, a–z, 0–9, '-' and '_'.
bool valid_id(std::string_view id);
// SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits: the link
// secret's key-exchange password.
std::string digest(std::string_view text);
// 16 random bytes in URL-safe base64 without padding (22 characters).
std::string new_secret();

// The list and its file. Times are the clock's wall time in milliseconds.
class Store {
 public:
  // `path` names the file; it is read at the first operation.
  Store(std::filesystem::path path, quillory_base::rt::Clock& clock);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::uint64_t now_ms() const;

  // Appends `entry` and saves.
  void add(Entry entry);
  // Every link, newest created_at first (equal times keep their order).
  std::vector<LinkView> list();
  // Removes every entry with `id`, claimed or not; true when one went.
  bool remove(std::string_view id);
  // Drops every entry; true when entries were left after the prune.
  bool clear();

  // The unclaimed, unexpired link whose digest is digest(secret), now claimed:
  // its id and ask. None for an empty secret, no match, or a match that is
  // claimed or expired.
  struct Claim {
    std::string id;
    bool ask = false;
  };
  std::optional<Claim> claim(std::string_view secret);
  // The same by id (plain equality), with a copy of the stored digest.
  std::optional<std::pair<Claim, std::string>> claim_by_id(std::string_view id);
  // used: the link is spent (removed; true when anything was). Not used: the
  // first entry of `id` is unclaimed again (false).
  bool release(std::string_view id, bool used);

 private:
  // Reads the file on the first call: an unreadable or malformed one (one
  // bad entry included) gives an empty list, silently.
  void load();            // mu_ held
  // load(), then drops expired, unclaimed entries; true when some went.
  bool load_and_prune();  // mu_ held
  void save();            // mu_ held

  std::filesystem::path path_;
  quillory_base::rt::Clock& clock_;
  std::mutex mu_;
  std::optional<std::vector<Entry>> entries_;  // guarded by mu_; absent until loaded
};

using Claim = Store::Claim;

// ---- the three commands ----

// session_link_create: the lifetime clamped to 300–604800 s, POST "/v1/links"
// {expires_in}, the answer's link.id and url checked, a fresh secret stored
// by its digest, "session-links" emitted. Fails with the call's error text or
// kNoLink (nothing stored then). The caller checks that the account may go
// online first.
boost::asio::awaitable<std::expected<LinkView, std::string>> create(auth::HostEnv& env, std::uint64_t expires_in,
                                                                    bool ask);
// session_link_list.
std::vector<LinkView> list(auth::HostEnv& env);
// session_link_revoke: removes the link locally (emitting "session-links"
// when one went) and, for a well-formed id, deletes it on the account server;
// never fails.
boost::asio::awaitable<void> revoke(auth::HostEnv& env, std::string id);
// Drops every link (signing out), emitting "session-links" when some were left.
void clear(auth::HostEnv& env);

// ---- admission of a viewer presenting a link ----

std::optional<Claim> claim(auth::HostEnv& env, std::string_view secret);
std::optional<std::pair<Claim, std::string>> claim_by_id(auth::HostEnv& env, std::string_view id);
// Returns (used false) or spends (used true) a claim; a spent link emits
// "session-links" and sends POST "/v1/links/<id>/used" in a task of its own.
void release(auth::HostEnv& env, std::string_view id, bool used);

// Holds a claim (and, in admit, its approval prompt) across a wait: the
// link exchange of a claim by id, admit's approval. Dropping it with anything
// left (the session's task was cancelled) withdraws the prompt and returns
// the link.
class ClaimGuard {
 public:
  ClaimGuard(auth::HostEnv& env, std::string id) : env_(&env), id_(std::move(id)) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard();

  // The prompt registered in state().approvals under `id`.
  void set_prompt(std::uint64_t id) { prompt_ = id; }
  // Removes the prompt (dropping its sender).
  void withdraw_prompt();
  // Spends or returns the link; the guard has nothing left to do after it.
  void settle(bool used);
  // The claim goes on elsewhere (to admit); the guard lets it be.
  void keep() { settled_ = true; }

 private:
  auth::HostEnv* env_;
  std::string id_;
  std::optional<std::uint64_t> prompt_;
  bool settled_ = false;
};

// Admits a viewer holding `claim`: at once, and the link spent, when it does
// not ask; otherwise through an approval window of mode "link" waiting at
// most kApprovalWait (viewer messages are discarded and do not restart it).
// Any answer spends the link; no answer (time-out, the viewer gone, the
// prompt dropped) returns it.
boost::asio::awaitable<auth::AdmitResult> admit(auth::HostEnv& env, quillory_core::service::Transport& t,
                                                std::string peer, Claim claim);

}  // namespace quillory::session_links
