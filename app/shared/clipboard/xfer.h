#pragma once

// The transfer claims of clipboard pulls: every part of a clipboard or drag
// offer arrives as an ordinary file transfer under an id the pulling side
// chose. A pull registers the id here before it asks for the part; the file
// receivers of both roles ask here about every incoming transfer, at its
// begin and chunks (`seen`: a pull's transfers make no ordinary file events)
// and at its end (`claim`: the pull's transfer is saved where the pull wants
// it and the pull is answered).
//
//   auto pending = slots.expect(tx, id, folder, "photo.png", size, size);   // before ClipGet
//   …                                                                      // receivers:
//   if (slots.seen(id, bytes)) …                                           // no "file-progress"
//   if (auto c = slots.claim(session_tx, id)) c->finish(std::move(spool), received);
//   auto answer = co_await pending.rx.recv();                              // a path or an error text
//
// Each side's clipboard owner holds the table its pulls register with and
// its file receivers ask: the host's clipboard::host::Service and the
// viewer's clipboard::client::Plays.
//
// Per transfer id: absent → expected (`expect`) → claimed (`claim`, or the
// drop of its Pending) → absent, kMarkerLife later. A claimed marker lets
// late traffic under an id that belonged to a pull be recognised and thrown
// away. An expectation lives while its session's data channel has a live
// sender; `expect`, `claim` and a Pending's drop prune the table first.
//
// Thread-safety: one leaf mutex per table, held for the table step only,
// never across a wait, a send or file work. Activity is written under it and
// read by the pull without it. Claim::finish runs without it (on the
// blocking pool: it saves a file). Log target quillory_app::clipboard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/shared/files/inbox.h"
#include "app/shared/files/spool.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "core/service/data_msg.h"

namespace quillory::clipboard::xfer {

namespace wire = quillory_core::service::wire;
using DataSender = quillory_base::rt::Sender<wire::DataMsg>;
using WeakDataSender = quillory_base::rt::WeakSender<wire::DataMsg>;

// A claimed marker is kept this long: far beyond the life of any late
// FileBegin, chunk or FileEnd of a transfer the pull gave up.
inline constexpr std::chrono::seconds kMarkerLife{600};

// What a waiting pull is answered: the saved file, or why there is none.
inline constexpr std::string_view kNotComplete = "the transfer was not complete";
inline constexpr std::string_view kTooLarge = "the item is too large";
inline constexpr std::string_view kNotSaved = "the file could not be saved";
// "the size is wrong (<got> bytes, not <expected>)"
std::string wrong_size(std::uint64_t got, std::uint64_t expected);

using Answer = std::expected<std::filesystem::path, std::string>;

// What the receivers have seen of an expected transfer, shared with its pull.
struct Activity {
  std::atomic<std::uint64_t> received{0};  // bytes, as last reported
  std::atomic<std::uint64_t> last{0};      // time stamp of that report; 0: nothing seen yet
};

// A waiting pull's wishes for its transfer.
struct Expect {
  WeakDataSender session;  // never keeps the channel open
  std::filesystem::path dir;
  std::string name;
  quillory_base::rt::OneshotSender<Answer> reply;
  std::shared_ptr<Activity> activity;
  std::optional<std::uint64_t> size;  // none: the offer does not announce it (the manifest)
  std::uint64_t limit = 0;
};

class Slots;

// What `claim` hands a file receiver: the pull's Expect taken out of the
// table, or stale (the id was given up or claimed before).
class Claim final : public files::receive::Claim {
 public:
  explicit Claim(std::optional<Expect> expect) : expect_(std::move(expect)) {}
  bool stale() const { return !expect_.has_value(); }

  // Checks, saves and answers, in this order: a stale claim drops the spool
  // and answers nothing; no spool answers kNotComplete; a size other than the
  // expected one answers wrong_size (before the limit is looked at); a size
  // over the limit answers kTooLarge; then the spool is saved in the folder
  // under a free form of the name (its path) or not (kNotSaved). The spool
  // is consumed in every case; an answer the pull no longer waits for is
  // dropped and a saved file stays. Blocking: run on the blocking pool.
  void finish(std::optional<files::DiskChunks> spool, std::uint64_t bytes) override;

 private:
  std::optional<Expect> expect_;
};

// What `expect` gives the pull. Dropping it gives the id up: an expected
// slot becomes a claimed marker, so what still arrives under the id is
// recognised and discarded.
class Pending {
 public:
  Pending(Pending&& o) noexcept
      : activity(std::move(o.activity)), rx(std::move(o.rx)), xfer(o.xfer), slots_(std::exchange(o.slots_, nullptr)) {}
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  ~Pending();

  std::shared_ptr<Activity> activity;
  quillory_base::rt::OneshotReceiver<Answer> rx;
  std::uint32_t xfer = 0;

 private:
  friend class Slots;
  Pending(std::shared_ptr<Activity> a, quillory_base::rt::OneshotReceiver<Answer> r, std::uint32_t id, Slots* slots)
      : activity(std::move(a)), rx(std::move(r)), xfer(id), slots_(slots) {}
  Slots* slots_;
};

// One claim table with its clock and epoch: a member of its side's clipboard
// owner (see the top); tests make their own on a manual clock. Must outlive
// its Pendings.
class Slots {
 public:
  explicit Slots(quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Registers `xfer` for a pull on the session of `tx`; an expectation
  // already under the id is dropped (its pull sees its reply channel closed).
  Pending expect(const DataSender& tx, std::uint32_t xfer, std::filesystem::path dir, std::string name,
                 std::optional<std::uint64_t> size, std::uint64_t limit);
  // True when `xfer` is expected or claimed; an expected one notes `bytes`
  // and the time. Does not prune: an expired marker still counts until the
  // next pruning step.
  bool seen(std::uint32_t xfer, std::uint64_t bytes);
  // True when a pull of the session of `tx` expects `xfer` (for routing a
  // transfer on a session that may not receive ordinary files).
  bool expects(const DataSender& tx, std::uint32_t xfer) const;
  // At a transfer's end: none when the id is no pull's, or a pull of another
  // session expects it ("clipboard: a transfer from another session,
  // ignored"; the expectation stays); a stale claim for a marker; else the
  // pull's claim, the slot becoming a marker.
  std::shared_ptr<Claim> claim(const DataSender& tx, std::uint32_t xfer);

  // Whole milliseconds since this table's epoch, plus one: never 0.
  std::uint64_t stamp() const;
  quillory_base::rt::Clock& clock() const { return *clock_; }
  // Slots held now, after pruning (for tests).
  std::size_t size();

 private:
  friend class Pending;
  using Marker = quillory_base::rt::Clock::time_point;  // when it was claimed or given up
  using Slot = std::variant<Expect, Marker>;

  void give_up(std::uint32_t xfer);
  // Drops markers kMarkerLife old and expectations whose session is gone.
  // Called with mu_ held.
  void prune_locked();

  quillory_base::rt::Clock* clock_;
  quillory_base::rt::Clock::time_point epoch_;
  mutable std::mutex mu_;  // guards slots_; a leaf lock
  std::map<std::uint32_t, Slot> slots_;
};

}  // namespace quillory::clipboard::xfer
