#pragma once

// The audit trail of remote sessions while a user is signed in: record()
// turns an event into a stored Entry; a Queue keeps the entries in memory
// and in audit_queue.json (in the app's configuration directory), so that
// nothing is lost when the app stops or the account server cannot be
// reached; its one uploader task sends them in batches of at most 100 to
// POST /v1/audit and forgets them once the server has taken or refused them.
//
//   namespace audit = quillory::account::audit;
//   audit::Queue queue(account);  // the audit watch's; outlives every lending its uploader runs on
//   queue.record(audit::Event{.kind = "file_sent", .peer_name = name, .peer_id = id,
//                             .direction = audit::Direction::Out}
//                    .detail({{"name", file}, {"size", bytes}}));
//   queue.start();           // account start-up with a session token
//   queue.save_if_dirty();   // at exit
//
// The app's one queue is its audit watch's (audit_watch::Watch), which hands
// it to the writers.
//
// Nothing is recorded while signed out. The queue holds at most kMaxEntries
// (the oldest go first); an audit_queue.json that does not read is kept as
// audit_queue.json.bad before the next save replaces it. Entries of another
// user than the one signed in are dropped at a flush. The uploader runs on
// the app lent to the account (account::attach), once per lending, and its
// owner stops it; its waits use the lent app's clock.
//
// Thread-safety: every function may be called from any thread. A queue's
// mutex is a leaf held across its file writes; the account lock is never
// held with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/api.h"
#include "base/json/json.h"
#include "base/rt/sync.h"
#include "base/short_names.h"

namespace quillory::account {
class Account;
}

namespace quillory::account::audit {

// The queue's bound; the oldest entries are dropped beyond it.
inline constexpr std::size_t kMaxEntries = 5000;
// Entries in one upload request.
inline constexpr std::size_t kBatch = 100;
// The compact JSON text of a detail is fitted to this many bytes.
inline constexpr std::size_t kMaxDetailBytes = 2000;
// Limits of the texts of an entry: characters of the peer's name and id,
// bytes of a detail key and of a detail text.
inline constexpr std::size_t kPeerNameChars = 128;
inline constexpr std::size_t kPeerIdChars = 64;
inline constexpr std::size_t kDetailKeyBytes = 64;
inline constexpr std::size_t kDetailTextBytes = 256;
// The uploader: the pause after a wake so that a burst goes out in one
// request, the wait when nothing wakes it, and its back-off after failures
// (30, 60, …, 600 s).
inline constexpr std::chrono::seconds kGather{3};
inline constexpr std::chrono::seconds kIdleWait{60};
inline constexpr std::chrono::seconds kFirstBackoff{30};
inline constexpr std::chrono::seconds kMaxBackoff{600};

// The thirteen kinds record() takes, byte for byte.
inline constexpr std::string_view kKinds[] = {
    "session_start", "session_end",  "file_received", "file_sent",     "fs_access",      "view_only", "privacy_on",
    "privacy_off",   "recording_on", "recording_off", "terminal_open", "terminal_close", "restart",
};

// In: a session this device hosts; Out: one it views.
enum class Direction : std::uint8_t { In, Out };

// What a caller hands to record(); its texts are borrowed for the call.
struct Event {
  std::string_view kind;
  std::string_view peer_name{};
  std::string_view peer_id{};
  std::optional<Direction> direction{};
  std::optional<std::uint64_t> duration_ms{};
  json::Value details{};  // only an object is kept

  // This event with `value` as its detail.
  Event detail(json::Value value) && {
    details = std::move(value);
    return std::move(*this);
  }
};

// One stored record; never changed after record() made it.
struct Entry {
  std::string id;         // 32 lower-case hex digits
  std::string at;         // UTC, "2026-01-02T03:04:05.678Z"
  std::string kind;
  std::string peer_name;  // at most kPeerNameChars
  std::string peer_id;    // at most kPeerIdChars
  std::string direction;  // "in", "out" or empty
  std::optional<std::uint64_t> duration_ms;
  json::Value detail;     // an object (null only when read from a file without one)
  std::string user;       // the signed-in user's id when it was made

  // The upload form: every member but "user"; "duration_ms" only when
  // present, "detail" only when it is an object.
  json::Value wire() const;
  bool operator==(const Entry&) const = default;
};

// The queue of one app with its uploader's wake: its entries in memory and
// their file, and the one remembered permit that ends the uploader's wait,
// so that any number of records made while it is busy (or while no
// uploader runs) cause exactly one more round. The uploader a start() begins
// reaches this object until its task has ended: this outlives the runtime
// of every app lent while it is started.
class Queue {
 public:
  // The queue of `account`'s records, whose lending its uploader runs on;
  // the account outlives the queue.
  explicit Queue(Account& account) : account_(account) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Makes and queues one entry, then starts the uploader (start) and wakes
  // it. An unknown kind is refused with the warning "audit: unknown kind";
  // while signed out nothing happens. Never fails towards the caller.
  void record(Event event);
  // Loads the queue and starts the uploader on the lent app, once per
  // lending; later calls return at once, and so does a call without a lent
  // app. The lending has one uploader: the queue whose start() came first
  // in it (the app has one queue).
  void start();
  // Writes audit_queue.json when the queue changed since the last write.
  void save_if_dirty();
  // One upload round: sends the queue in batches while the server takes
  // them. The error text of the answer that kept a batch.
  boost::asio::awaitable<std::expected<void, std::string>> flush();
  // A copy of the queue, oldest first (loads it first).
  std::vector<Entry> queued();

 private:
  struct Inside;  // the file, the uploader and the wake, in the source
  friend struct Inside;

  Account& account_;

  // `mu_` is a leaf: held across a save, never across a wait or a call into
  // the account.
  std::mutex mu_;
  std::vector<Entry> entries_;                 // oldest first
  std::optional<std::filesystem::path> path_;  // none before load, or when it found no directory
  bool loaded_ = false;
  bool dirty_ = false;
  bool unreadable_on_disk_ = false;  // the file did not read at load: kept aside at the next save
  // The uploader holds the wake of its start; a fresh one is made only with
  // a fresh queue. `wake_mu_` is a leaf.
  std::mutex wake_mu_;
  std::shared_ptr<quillory_base::rt::Notify> wake_ = std::make_shared<quillory_base::rt::Notify>();
};

// ---- the parts, for tests and fuzzers

// `text` without control characters (U+0000–U+001F, U+007F–U+009F), at most
// `n` characters of it.
std::string cut(std::string_view text, std::size_t n);
// The longest prefix of whole characters of at most `n` bytes.
std::string cut_bytes(std::string_view text, std::size_t n);
// Removes the largest members of `object` (key bytes plus compact value
// bytes; on a tie the key that sorts last) until its compact text is at most
// kMaxDetailBytes, then marks a cut object with "cut": true.
void fit_detail(json::Value& object);

// The entries of an audit_queue.json text, or none when it is not such a
// file as a whole (not an array, an entry without "id", "at" or "kind", a
// wrong type).
std::optional<std::vector<Entry>> read_entries(std::string_view text);
// The file's text of `entries`: one compact array.
std::string write_entries(const std::vector<Entry>& entries);

// The ids of `batch` that leave the queue after the server's `answer` to
// it, or the answer's error text when the batch stays for a retry.
std::expected<std::set<std::string>, std::string> done_ids(
    const std::expected<json::Value, api::ApiError>& answer, const std::vector<Entry>& batch);

// ---- JSON shapes

inline bool no_duration(const std::optional<std::uint64_t>& v) { return !v.has_value(); }
constexpr auto json_shape(json::Tag<Entry>) {
  return json::record("Entry", json::req("id", &Entry::id), json::req("at", &Entry::at),
                      json::req("kind", &Entry::kind), json::def("peer_name", &Entry::peer_name),
                      json::def("peer_id", &Entry::peer_id), json::def("direction", &Entry::direction),
                      json::def("duration_ms", &Entry::duration_ms).skip_if(&no_duration),
                      json::def("detail", &Entry::detail), json::def("user", &Entry::user));
}

}  // namespace quillory::account::audit
